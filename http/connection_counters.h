// Counts the server keeps about its connections and datagrams since start, for the metrics page.
// Written by the loop thread only; readers get a pointer during a request.
#pragma once

#include <cstdint>

struct ConnectionCounters {
    std::uint64_t accepted = 0;     // connections accepted
    std::uint64_t evicted = 0;      // closed without an answer to make room in a full table
    std::uint64_t idleClosed = 0;   // closed without an answer by the idle sweep
    std::uint32_t open = 0;         // open now
    // Answers that wait for a slow reader's socket.
    std::uint64_t answerBufferFull = 0;  // closed mid-answer: the rest would pass answer_buffer_limit
    std::uint64_t sendDeadline = 0;      // closed mid-answer: the socket took no byte in time
    std::uint64_t bufferedBytes = 0;     // answer bytes waiting now
    // The UDP front's datagrams, with listen_udp on.
    bool udpListening = false;
    std::uint64_t udpReceived = 0;     // datagrams read
    std::uint64_t udpAnswered = 0;     // answers handed to the system
    std::uint64_t udpUnanswered = 0;   // no request, a wrong connection id, or too long to read whole
    std::uint64_t udpSendDropped = 0;  // answers dropped because the send buffer was full
};
