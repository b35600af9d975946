// The listening server: the listening socket, a table of at most 63 client connections, and one
// turn of the loop (idle sweep, wait for the next socket event, due timer or stop, at most one
// accept, the connection step for each readable client, the tracker's timed work). Owns the Tracker
// and all sockets. Construction failures end the process through Log::fatal.
// Thread: the loop thread only.
#pragma once

class Server {
public:
    Server();
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void runOnce();

    // (the rest of the class follows in the server's own sources)
};
