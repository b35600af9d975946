// The TorrentReader component's class and default interface: a dual interface whose ten members come
// in this order after IDispatch's. Clients call them through the vtable or by name through IDispatch.
// An object is used by one thread at a time.
#pragma once

#include "platform/com/com.h"

inline constexpr CLSID CLSID_TorrentReader{
    0x83359FF9, 0xCA9F, 0x4EF9, {0x8F, 0x58, 0xBC, 0xDC, 0xA3, 0x47, 0xE9, 0x61}};
inline constexpr IID IID_ITorrentReader{
    0x1D511157, 0x054C, 0x4FDB, {0xA3, 0x32, 0x2D, 0x16, 0xC8, 0x20, 0xE8, 0xFE}};
inline constexpr char kTorrentReaderProgId[] = "TorrentReader.TorrentReader";

// What the reader says about its last load, returned by Status.
enum TorrentReaderStatus : LONG {
    kTorrentLoaded = 0,      // the values describe a valid torrent
    kTorrentNotLoaded = 1,   // nothing opened yet, or opened and not yet parsed
    kTorrentUnreadable = 2,  // the file could not be read
    kTorrentInvalid = 3,     // the file is not a valid torrent
};

// Failures of Load, Open and Parse; the error info gives the path and the reason in words.
inline constexpr HRESULT TORRENT_E_UNREADABLE = HRESULT(0x80041001u);
inline constexpr HRESULT TORRENT_E_INVALID = HRESULT(0x80041002u);
inline constexpr HRESULT TORRENT_E_NOTOPENED = HRESULT(0x80041003u);

class ITorrentReader : public IDispatch {
public:
    // The tracker's announce URL (the first tier's first URL when there is no main one).
    virtual HRESULT get_Announce(BSTR* value) = 0;
    virtual HRESULT get_Name(BSTR* value) = 0;
    // 40 lower-case hexadecimal digits of the SHA-1 of the info dictionary.
    virtual HRESULT get_InfoHash(BSTR* value) = 0;
    virtual HRESULT get_FileCount(LONG* value) = 0;
    // Open and Parse in one step.
    virtual HRESULT Load(BSTR path) = 0;
    // Checks the opened file and takes its values.
    virtual HRESULT Parse() = 0;
    // Sum of the file lengths in bytes, as decimal text (it may pass 32 bits).
    virtual HRESULT get_TotalSize(BSTR* value) = 0;
    // Reads the file; forgets the values of an earlier load.
    virtual HRESULT Open(BSTR path) = 0;
    virtual HRESULT get_Status(LONG* value) = 0;
    // One or more lines on the last load: a summary when loaded, the reason otherwise.
    virtual HRESULT get_StatusText(BSTR* value) = 0;

protected:
    ~ITorrentReader() = default;
};
