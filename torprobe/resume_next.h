// How torprobe's click handlers run their statements: a failing statement is skipped and the next one
// runs, and the error of the last failing statement is kept for the end of the handler. The reader
// reference creates the TorrentReader object and releases it with the handler. Free of any window
// toolkit (texts are UTF-16), so every form of the program shares it. GUI thread only.
#pragma once

#include <functional>
#include <string>

#include "torprobe/torrent_reader_client.h"

namespace torprobe {

struct RememberedError {
    HRESULT number = S_OK;
    std::u16string description;
    std::u16string source;
};

// The source named in errors that torprobe itself raises, and the caption of its result boxes.
inline constexpr char kProgramTitle[] = "torprobe";
inline constexpr char16_t kProgramTitle16[] = u"torprobe";

class ErrorTrap {
public:
    // Runs one statement; true when it succeeded. On failure the component's error info (or a
    // description of the bare HRESULT) becomes the remembered error.
    bool run(const std::function<HRESULT()>& statement);
    bool hasError() const { return FAILED(last_.number); }
    const RememberedError& lastError() const { return last_; }
    void clear() { last_ = RememberedError(); }

private:
    RememberedError last_;
};

class ReaderRef {
public:
    enum class Creation {
        Explicit,     // created by create(); calls fail with its error when it failed
        OnFirstUse,   // created by the first call that needs it, tried again by each call while missing
    };
    explicit ReaderRef(Creation creation) : creation_(creation) {}

    HRESULT create();
    // Calls a member on the object; fails as creation failed when there is no object.
    HRESULT call(const std::function<HRESULT(ITorrentReader*)>& member);

private:
    HRESULT reportCreateError() const;

    Creation creation_;
    com::Ptr<ITorrentReader> object_;
    HRESULT createError_ = S_OK;
    std::string createDescription_;  // UTF-8, as error info takes it
};

}  // namespace torprobe
