// Quillpost as pages use it: the library is registered with the regsvr tool in a private registry
// file and created by ProgID through the component runtime, with a real ASP host supplying the body.
// Nothing of the library is linked in: only its four entry points are reachable.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/asp/page.h"
#include "upload/quillpost.h"

namespace {

namespace fs = std::filesystem;
// Every delimiter line in a body is "--" plus this text, so it starts with six dashes; the four
// here are part of the boundary itself.
const std::string kBoundary = "----WebKitFormBoundaryQp7Yq2pLm9AbCdEf";

// The CRLF after the value belongs to the delimiter that follows, not to the value. Name and value
// go in without escaping, so a quote in the name would end it early.
std::string Field(const std::string& name, const std::string& value) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// The file name goes in verbatim, so a test can pass folders, backslashes or dots as a client
// might send them. An empty name still yields filename="" and a Content-Type line, the form a
// browser sends when no file was chosen.
std::string File(const std::string& name, const std::string& fileName, const std::string& data,
                 const std::string& type = "application/x-bittorrent") {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName +
           "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n";
}

// The two dashes after the boundary mark the end of the whole body. A body built from Field and
// File needs this last, or its final part has no closing delimiter.
std::string End() { return "--" + kBoundary + "--\r\n"; }

// Reads in binary mode so that CR, LF and zero bytes survive. A file that can't be opened also
// gives "", so a test for an empty file has to check its existence separately.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int ErrorNumber(HRESULT hr) { return ScriptErrorNumber(hr); }

// Gives each test its own folder and its own component registry, so registrations and saved files
// don't carry over. Start must succeed before a helper uses object_ or upload_.
class Quillpost : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep parallel runs apart. The suite name isn't part of
        // it, so two suites with an equally named test would share a folder name within one
        // process.
        dir_ = fs::temp_directory_path() /
               ("quillpost-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "torrents");
        // Has to be set before the registration tool starts, because the child process inherits
        // it; the runtime in this process then looks up the ProgID in the same file.
        setenv("COMPONENT_REGISTRY", (dir_ / "components.reg").c_str(), 1);
        // A failed registration is fatal here: googletest then skips the test body but still runs
        // TearDown.
        ASSERT_EQ(std::system((std::string(COM_REGSVR_PATH) + " -s " + QUILLPOST_LIBRARY).c_str()), 0);
    }
    void TearDown() override {
        // The page goes first. The component references in object_ and upload_ are dropped later,
        // when the fixture itself is destroyed, so the component outlives this page_ pointer and
        // the folder.
        page_.reset();
        unsetenv("COMPONENT_REGISTRY");
        fs::remove_all(dir_);
    }

    // A page for `body` and the component created on it as the ASP server does; the result of creation.
    HRESULT Start(const std::string& body, long long declared = -1) {
        // A negative length means the true size of the body. A larger one imitates a request that
        // broke off: 500 with an empty body announces 500 bytes and delivers none.
        page_ = asp::Page::FromBytes(body, declared < 0 ? static_cast<long long>(body.size()) : declared);
        HRESULT hr = page_->CreateObject(kQuillpostProgId, object_.Out());
        if (SUCCEEDED(hr)) {
            // Fetches the early-bound interface of the same object. After a failed creation
            // upload_ isn't refreshed, so callers check the result before they use it.
            EXPECT_EQ(object_->QueryInterface(IID__UploadFile, upload_.OutVoid()), S_OK);
        }
        return hr;
    }

    // Late-bound call of a method with text arguments (as an ASP page writes them).
    std::string Call(const char* member, std::initializer_list<const char*> args, HRESULT* hr = nullptr) {
        // Owns the texts. The VARIANTs in raw are plain copies that free nothing, so this vector
        // has to stay alive until the call has returned.
        std::vector<com::Variant> values;
        for (const char* a : args) values.push_back(com::Variant::Text(a));
        std::vector<VARIANT> raw;
        for (auto& v : values) raw.push_back(v);
        com::Variant result;
        // Both flags are passed because a script's syntax doesn't tell a method with a result from
        // a property with arguments.
        HRESULT r = com::CallByName(object_.get(), member, DISPATCH_METHOD | DISPATCH_PROPERTYGET, raw, &result);
        if (hr) *hr = r;
        // A failed call leaves the result empty and gives "" just as an empty answer does; pass hr
        // where the two must be told apart.
        return result.Utf8();
    }

    // Early-bound save into the torrents folder. An empty dest is passed as a null BSTR, the way
    // an omitted name arrives. Without hr the call is expected to succeed; with hr the caller
    // judges the result, and the returned text means something on success only.
    std::string SaveFile(const std::string& tag, bool replace, const std::string& dest = "", HRESULT* hr = nullptr) {
        com::Bstr t(tag), path((dir_ / "torrents").string()), d(dest), result;
        HRESULT r = upload_->SaveFile(t.get(), path.get(), replace ? VARIANT_TRUE : VARIANT_FALSE,
                                      dest.empty() ? nullptr : d.get(), result.Out());
        if (hr) *hr = r;
        else EXPECT_EQ(r, S_OK);
        return result.Utf8();
    }

    LONG FileSize() {
        // Starts at a value no file size can have, so a getter that reports success without
        // writing anything is noticed.
        LONG size = -1;
        EXPECT_EQ(upload_->get_FileSize(&size), S_OK);
        return size;
    }

    std::string DBContent() {
        com::Variant content;
        EXPECT_EQ(upload_->get_DBContent(&content), S_OK);
        // The marker text keeps "no array at all" apart from "an array of zero bytes": a
        // comparison with "" passes for the latter only.
        if (content.vt != (VT_ARRAY | VT_UI1)) return "<not a byte array>";
        auto bytes = com::BytesOf(content.parray);
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }

    // Every file under the test folder except the registry, relative.
    std::set<std::string> FilesOutsideTorrents() {
        std::set<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir_)) {
            std::string rel = fs::relative(e.path(), dir_).string();
            // Compares prefixes, so everything inside torrents is skipped, and so is a sibling
            // whose name merely starts with components.reg. Folders are listed as well as files.
            if (rel.rfind("torrents", 0) != 0 && rel.rfind("components.reg", 0) != 0) out.insert(rel);
        }
        return out;
    }

    // Root of everything a test writes: the registry file, the torrents folder as upload target,
    // and whatever the test puts beside them.
    fs::path dir_;
    std::unique_ptr<asp::Page> page_;
    // Late-bound view of the component, for calls by name; upload_ is the early-bound view of the
    // same object, and both keep it alive.
    com::Ptr<IDispatch> object_;
    com::Ptr<_UploadFile> upload_;
};

TEST_F(Quillpost, RegistersItsIdentitiesAndUnregistersCleanly) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"Quillpost.UploadFile", &clsid), S_OK);
    EXPECT_EQ(com::GuidToString(clsid), "{0E1606DF-1C46-11D4-B75C-52554C190C39}");
    std::string value;
    ASSERT_TRUE(com::RegistryRead("CLSID\\{0E1606DF-1C46-11D4-B75C-52554C190C39}\\InprocServer32", &value));
    // The registered path is absolute with links resolved, so loading doesn't depend on the
    // current directory of the process that registered it.
    EXPECT_EQ(value, fs::canonical(QUILLPOST_LIBRARY).string());
    ASSERT_TRUE(com::RegistryRead("CLSID\\{0E1606DF-1C46-11D4-B75C-52554C190C39}\\InprocServer32\\ThreadingModel", &value));
    EXPECT_EQ(value, "Apartment");
    ASSERT_TRUE(com::RegistryRead("TypeLib\\{0E1606DD-1C46-11D4-B75C-52554C190C39}\\1.0", &value));
    EXPECT_EQ(value, "Quillpost");
    ASSERT_TRUE(com::RegistryRead("Interface\\{0E1606DE-1C46-11D4-B75C-52554C190C39}", &value));
    EXPECT_EQ(value, "_UploadFile");
    ASSERT_EQ(std::system((std::string(COM_REGSVR_PATH) + " -s -u " + QUILLPOST_LIBRARY).c_str()), 0);
    // SetUp registered nothing but this library, so an entry left here would be one that
    // unregistering forgot.
    EXPECT_TRUE(com::RegistryEntries().empty());
}

// Loads the library directly, without the component runtime, to check its exports and when it
// agrees to be unloaded.
TEST_F(Quillpost, EntryPointsServeOnlyItsClass) {
    void* library = dlopen(QUILLPOST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(library, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(dlsym(library, "DllCanUnloadNow"));
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnload, nullptr);
    // The mangled name of UploadFile::About. Finding nothing shows that internal symbols aren't
    // exported beside the entry points.
    EXPECT_EQ(dlsym(library, "_ZN9quillpost10UploadFile5AboutEv"), nullptr);  // hidden
    com::Ptr<IClassFactory> factory;
    // An interface id stands in the place of the class id, so this asks for a class the library
    // doesn't have.
    EXPECT_EQ(getClassObject(IID_IDispatch, IID_IClassFactory, factory.OutVoid()), CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(getClassObject(CLSID_UploadFile, IID_IClassFactory, factory.OutVoid()), S_OK);
    // The factory is held at this moment, yet unloading is allowed: a factory alone doesn't count
    // as a live object. An UploadFile does, and so does LockServer(1), until each is released
    // again.
    EXPECT_EQ(canUnload(), S_OK);
    com::Ptr<_UploadFile> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID__UploadFile, object.OutVoid()), S_OK);
    EXPECT_EQ(canUnload(), S_FALSE);
    object.Reset();
    EXPECT_EQ(canUnload(), S_OK);
    ASSERT_EQ(factory->LockServer(1), S_OK);
    EXPECT_EQ(canUnload(), S_FALSE);
    ASSERT_EQ(factory->LockServer(0), S_OK);
    // The factory's code lives in the library, so its last reference has to go before dlclose.
    factory.Reset();
    dlclose(library);
}

TEST_F(Quillpost, RequestReturnsOrdinaryFieldsEarlyAndLateBound) {
    ASSERT_EQ(Start(Field("a", "x") + Field("empty", "") + Field("dup", "first") + Field("dup", "second") +
                    Field("zh", "\xE7\xBB\x84\xE4\xBB\xB6") + End()),
              S_OK);
    EXPECT_EQ(Call("Request", {"a"}), "x");
    // The member name is found in any letter case, but the field name isn't: "A" doesn't find the
    // field "a".
    EXPECT_EQ(Call("request", {"A"}), "");
    EXPECT_EQ(Call("Request", {"empty"}), "");
    // With two fields of one name, the first in the body wins. The empty and the absent field both
    // answer "", so a page can't tell them apart by the result.
    EXPECT_EQ(Call("Request", {"dup"}), "first");
    EXPECT_EQ(Call("Request", {"zh"}), "\xE7\xBB\x84\xE4\xBB\xB6");
    EXPECT_EQ(Call("Request", {"nobody"}), "");
    com::Bstr name("a"), value;
    ASSERT_EQ(upload_->Request(name.get(), value.Out()), S_OK);
    EXPECT_EQ(value.Utf8(), "x");
}

TEST_F(Quillpost, FileTypeKeepsTheBlankAfterTheColon) {
    ASSERT_EQ(Start(File("pic", "a.gif", "GIF89a", "image/gif") + File("none", "", "", "application/octet-stream") +
                    End()),
              S_OK);
    EXPECT_EQ(Call("FileType", {"pic"}), " image/gif");
    // This part does carry a Content-Type line, but its file name is empty, and then the answer is
    // "" and not the type.
    EXPECT_EQ(Call("FileType", {"none"}), "");
    EXPECT_EQ(Call("FileType", {"other"}), "");
    // By reference, as the interface declares it: the argument is left as it was.
    com::Bstr tag("pic"), type;
    BSTR before = tag.get();
    // A second copy of the pointer is handed over, so the comparison below shows whether the
    // method replaced it.
    BSTR inout = tag.get();
    ASSERT_EQ(upload_->FileType(&inout, type.Out()), S_OK);
    EXPECT_EQ(inout, before);
    EXPECT_EQ(type.Utf8(), " image/gif");
}

TEST_F(Quillpost, StartResetsTheLimitsTheHostCallsItOnce) {
    com::Ptr<_UploadFile> object;
    // Created without a page on purpose: Start would already have run OnStartPage, and the limits
    // couldn't be set before it.
    ASSERT_EQ(CoCreateInstance(CLSID_UploadFile, nullptr, CLSCTX_INPROC_SERVER, IID__UploadFile, object.OutVoid()), S_OK);
    ASSERT_EQ(object->put_MaxSize(5), S_OK);
    com::Bstr ext("TORRENT");
    ASSERT_EQ(object->put_ExtName(ext.get()), S_OK);
    const std::string body = Field("a", "x") + End();
    page_ = asp::Page::FromBytes(body, static_cast<long long>(body.size()));
    IScriptingContext* context = page_->Context();
    // Sets the limit of 5 back to 0 and the ending "TORRENT" back to "". A page therefore has to
    // set its limits after the object has been created on it.
    ASSERT_EQ(object->OnStartPage(&context), S_OK);
    LONG max = -1;
    ASSERT_EQ(object->get_MaxSize(&max), S_OK);
    EXPECT_EQ(max, 0);
    com::Bstr got;
    ASSERT_EQ(object->get_ExtName(got.Out()), S_OK);
    EXPECT_EQ(got.Utf8(), "");
}

TEST_F(Quillpost, CreationFailsOnBodiesItCannotStartWith) {
    struct Case {
        const char* what;
        std::string body;
        long long declared;
        int error;
    } cases[] = {
        {"no body", "", 0, 9},
        {"announced but nothing arrived", "", 500, 9},
        {"no carriage return", "--abc\n\nname=x\n", -1, 9},
        {"first line of 32,768 bytes", std::string(32768, '-') + "\r\n", -1, 6},
    };
    for (const Case& c : cases) {
        // The error of OnStartPage comes out of the creation itself, so the page gets no object.
        // Error 9 covers each body without a carriage return, including the empty ones.
        EXPECT_EQ(ErrorNumber(Start(c.body, c.declared)), c.error) << c.what;
        com::ErrorInfo info;
        ASSERT_TRUE(com::GetErrorInfo(&info)) << c.what;
        EXPECT_EQ(info.source, "Quillpost");
        EXPECT_EQ(object_.get(), nullptr);
    }
    // The longest first line that is accepted: the end of the boundary is kept in a 16-bit signed
    // number, whose largest value is 32,767. One byte more gives error 6 above.
    EXPECT_EQ(Start(std::string(32767, '-') + "\r\n"), S_OK);
}

TEST_F(Quillpost, MembersBeforeStartFail) {
    com::Ptr<_UploadFile> object;
    ASSERT_EQ(CoCreateInstance(CLSID_UploadFile, nullptr, CLSCTX_INPROC_SERVER, IID__UploadFile, object.OutVoid()), S_OK);
    // About and Request fail with different numbers because they lack different things: About
    // needs the page's response, Request needs the body.
    EXPECT_EQ(ErrorNumber(object->About()), 91);
    com::Bstr name("a"), out;
    EXPECT_EQ(ErrorNumber(object->Request(name.get(), out.Out())), 9);
    LONG size = -1;
    // Properties need no page; before any upload they give 0 and an empty Variant.
    EXPECT_EQ(object->get_FileSize(&size), S_OK);
    EXPECT_EQ(size, 0);
    com::Variant content;
    EXPECT_EQ(object->get_DBContent(&content), S_OK);
    EXPECT_EQ(content.vt, VT_EMPTY);
}

TEST_F(Quillpost, AboutWritesItsFragmentToThePage) {
    ASSERT_EQ(Start(Field("a", "x") + End()), S_OK);
    HRESULT hr = E_FAIL;
    Call("About", {}, &hr);
    ASSERT_EQ(hr, S_OK);
    const std::string& out = page_->Output();
    // rfind from position 0 can match only at the very start, so this is a prefix test. Start,
    // middle and end of the fragment are pinned; the contact details between them are not.
    EXPECT_EQ(out.rfind("<p><font color='#FF80C0' face='Comic Sans MS'><strong>Quillpost</strong></font>"
                        "\xE7\xBB\x84\xE4\xBB\xB6"
                        "1.1(<font color='#0000FF'></font>\xE7\x89\x88)</p><p>\xE4\xBD\x9C\xE8\x80\x85:<font color='#0000FF'><a href='mailto:",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("</a></font></p><p><font color='#000000'>\xE4\xB8\xBB\xE9\xA1\xB5:</font><font color='#0000FF'><a href='"),
              std::string::npos);
    EXPECT_TRUE(out.ends_with("</a></font></p><p><font color='#FF0000'><marquee border='0'>"
                              "\xE5\xA6\x82\xE6\x9E\x9C\xE5\x9C\xA8\xE4\xBD\xBF\xE7\x94\xA8\xE4\xB8\xAD\xE5\x8F\x91\xE7\x8E\xB0"
                              "\xE4\xBB\xBB\xE4\xBD\x95\xE9\x97\xAE\xE9\xA2\x98\xE6\x88\x96\xE8\x80\x85\xE5\xBB\xBA\xE8\xAE\xAE,"
                              "\xE8\xAF\xB7\xE5\x90\x8C\xE6\x88\x91\xE8\x81\x94\xE7\xB3\xBB!</marquee></font></p>"));
}

TEST_F(Quillpost, SaveFileChecksInOrderExistenceEndingSize) {
    // Exactly as long as the MaxSize set below, so it marks the edge: 100 bytes pass, and the 101
    // of "big" are refused.
    const std::string hundred(100, 'x');
    ASSERT_EQ(Start(File("ok", "a.torrent", hundred) + File("big", "b.torrent", hundred + "y") +
                    File("rent", "a.rent", "r") + File("txt", "a.txt", "t") + File("none", "", "") + End()),
              S_OK);
    ASSERT_EQ(upload_->put_MaxSize(100), S_OK);
    com::Bstr ext("torrent");
    ASSERT_EQ(upload_->put_ExtName(ext.get()), S_OK);

    // SaveFile answers with the client's file name on success. Otherwise it gives "3" when the
    // target exists, "1" for a refused ending, "0" for too many bytes and "" when the field holds
    // no file.
    EXPECT_EQ(SaveFile("ok", false), "a.torrent");
    EXPECT_EQ(ReadFile(dir_ / "torrents" / "a.torrent"), hundred);
    EXPECT_EQ(FileSize(), 100);
    EXPECT_EQ(DBContent(), hundred);

    EXPECT_EQ(SaveFile("big", false), "0");
    EXPECT_FALSE(fs::exists(dir_ / "torrents" / "b.torrent"));
    // Passes although ExtName is "torrent": the ending needn't equal it, and "rent" is a part of
    // that text while "txt" isn't.
    EXPECT_EQ(SaveFile("rent", false), "a.rent");
    EXPECT_EQ(SaveFile("txt", false), "1");
    EXPECT_EQ(SaveFile("none", false), "");
    EXPECT_EQ(SaveFile("missing", false), "");
    // Refusals leave the last file's figures.
    EXPECT_EQ(FileSize(), 1);
    EXPECT_EQ(DBContent(), "r");
    // Existence is checked first, even for a name the ending check would refuse.
    std::ofstream(dir_ / "torrents" / "a.txt") << "old";
    EXPECT_EQ(SaveFile("txt", false), "3");
}

TEST_F(Quillpost, ReplacingAndDestinationNames) {
    ASSERT_EQ(Start(File("f", "C:\\Users\\me\\My Torrents\\a.torrent", "new") + End()), S_OK);
    // Longer than the upload, so leftover bytes would show if replacing merely wrote over the
    // start of the old file.
    std::ofstream(dir_ / "torrents" / "a.torrent") << "old and longer";
    EXPECT_EQ(SaveFile("f", false), "3");
    EXPECT_EQ(ReadFile(dir_ / "torrents" / "a.torrent"), "old and longer");
    EXPECT_EQ(SaveFile("f", true), "a.torrent");
    EXPECT_EQ(ReadFile(dir_ / "torrents" / "a.torrent"), "new");
    // The destination name decides where the bytes go, but the answer is still the client's name
    // without its folder.
    EXPECT_EQ(SaveFile("f", false, "17.torrent"), "a.torrent");
    EXPECT_EQ(ReadFile(dir_ / "torrents" / "17.torrent"), "new");
    // Late bound with the optional argument left out, as a page may write it.
    HRESULT hr = E_FAIL;
    // a.torrent exists by now, so the text "True" must have been converted to a boolean, or the
    // answer would be "3". The temporary path lives until the whole statement ends, which keeps
    // its c_str() valid during the call.
    EXPECT_EQ(Call("SaveFile", {"f", (dir_ / "torrents").c_str(), "True"}, &hr), "a.torrent");
    EXPECT_EQ(hr, S_OK);
}

TEST_F(Quillpost, ClientNamesNeverLeaveTheFolder) {
    fs::create_directories(dir_ / "torrents" / "sub");
    // The name is cut after its last slash or backslash: "../a.torrent" becomes "a.torrent" and
    // "/etc/passwd" becomes "passwd". From "..", "x/." and "sub/" the cut leaves "..", "." and "",
    // which name folders and not files.
    ASSERT_EQ(Start(File("up", "../a.torrent", "1") + File("deep", "..\\..\\b.torrent", "2") + File("dots", "..", "3") +
                    File("dot", "x/.", "4") + File("slash", "sub/", "5") + File("back", "/etc/passwd", "6") + End()),
              S_OK);
    EXPECT_EQ(SaveFile("up", true), "a.torrent");
    EXPECT_EQ(SaveFile("deep", true), "b.torrent");
    EXPECT_EQ(SaveFile("back", true), "passwd");
    for (const char* tag : {"dots", "dot", "slash"}) {
        HRESULT hr = S_OK;
        SaveFile(tag, true, "", &hr);
        // With replacing allowed, the existence check doesn't stop these, and the write onto a
        // folder fails as an error, not as a refusal text.
        EXPECT_EQ(ErrorNumber(hr), 75) << tag;
    }
    EXPECT_EQ(SaveFile("dots", false), "3");  // the folder exists
    EXPECT_TRUE(FilesOutsideTorrents().empty());
    EXPECT_TRUE(fs::is_directory(dir_ / "torrents" / "sub"));
    EXPECT_EQ(ReadFile(dir_ / "torrents" / "passwd"), "6");
}

TEST_F(Quillpost, ALinkAtTheDestinationIsReplacedNotFollowed) {
    std::ofstream(dir_ / "outside.txt") << "keep";
    // The link points out of the torrents folder; a save that wrote through it would change
    // outside.txt.
    fs::create_symlink(dir_ / "outside.txt", dir_ / "torrents" / "a.torrent");
    ASSERT_EQ(Start(File("f", "a.torrent", "upload") + End()), S_OK);
    EXPECT_EQ(SaveFile("f", true), "a.torrent");
    EXPECT_EQ(ReadFile(dir_ / "outside.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir_ / "torrents" / "a.torrent"));
    EXPECT_EQ(ReadFile(dir_ / "torrents" / "a.torrent"), "upload");
}

TEST_F(Quillpost, EmptyAndBinaryFiles) {
    // Built to mislead the search for the end of the file: zero bytes, blank lines, and a
    // near-delimiter with five dashes where the real one has six. It also ends in CRLF, so just
    // the one CRLF before the delimiter may be cut off. The explicit length 7 keeps the zero bytes
    // in the string.
    const std::string binary = std::string("\0\r\n\r\n\xFF\0", 7) + "-" + kBoundary + "\r\n";
    ASSERT_EQ(Start(File("empty", "e.torrent", "") + File("bin", "b.torrent", binary) + End()), S_OK);
    EXPECT_EQ(SaveFile("empty", false), "e.torrent");
    EXPECT_TRUE(fs::exists(dir_ / "torrents" / "e.torrent"));
    EXPECT_EQ(fs::file_size(dir_ / "torrents" / "e.torrent"), 0u);
    EXPECT_EQ(FileSize(), 0);
    // An empty file is stored as an array of no bytes, not as a missing value; the helper would
    // return its marker text otherwise.
    EXPECT_EQ(DBContent(), "");
    EXPECT_EQ(SaveFile("bin", false), "b.torrent");
    EXPECT_EQ(ReadFile(dir_ / "torrents" / "b.torrent"), binary);
}

TEST_F(Quillpost, FailuresOfTheFileSystemAndTheBody) {
    const std::string body = File("f", "a.torrent", "0123456789") + End();
    // Keeps "01234", five of the ten bytes, while the full length is announced. The first line is
    // whole, so starting succeeds, and the failure comes when the file's end is looked for.
    ASSERT_EQ(Start(body.substr(0, body.find("0123") + 5), static_cast<long long>(body.size())), S_OK);
    HRESULT hr = S_OK;
    SaveFile("f", true, "", &hr);
    EXPECT_EQ(ErrorNumber(hr), 9);  // truncated: nothing to save
    // The end of the data is checked before anything is written, so a broken upload leaves no file
    // behind.
    EXPECT_FALSE(fs::exists(dir_ / "torrents" / "a.torrent"));
    EXPECT_EQ(FileSize(), 0);
    com::Bstr tag("f"), none, missing((dir_ / "no-such-folder").string()), result;
    EXPECT_EQ(ErrorNumber(upload_->SaveFileToDb(tag.get(), none.get(), result.Out())), 9);

    // A new page and a new object with the complete body, so the error below comes from the folder
    // alone.
    ASSERT_EQ(Start(body), S_OK);
    EXPECT_EQ(ErrorNumber(upload_->SaveFile(tag.get(), missing.get(), VARIANT_TRUE, nullptr, result.Out())), 76);
    com::ErrorInfo info;
    ASSERT_TRUE(com::GetErrorInfo(&info));
    EXPECT_EQ(info.description, "Path not found");
    // Late bound, the same error arrives through the exception of Invoke.
    Call("SaveFile", {"f", (dir_ / "no-such-folder").c_str(), "True"}, &hr);
    EXPECT_EQ(ErrorNumber(hr), 76);
    ASSERT_TRUE(com::GetErrorInfo(&info));
    EXPECT_EQ(info.source, "Quillpost");
}

TEST_F(Quillpost, SaveFileToDbHandsTheBytesOnly) {
    ASSERT_EQ(Start(File("f", "x\\a.torrent", std::string("d\0e", 3)) + End()), S_OK);
    com::Bstr tag("f"), dest("ignored.torrent"), result;
    // MaxSize is still 0 from the start of the page and the three bytes pass, so 0 means no limit.
    // The destination name has no effect, and nothing is written to disk.
    ASSERT_EQ(upload_->SaveFileToDb(tag.get(), dest.get(), result.Out()), S_OK);
    EXPECT_EQ(result.Utf8(), "a.torrent");
    EXPECT_EQ(FileSize(), 3);
    EXPECT_EQ(DBContent(), std::string("d\0e", 3));
    EXPECT_TRUE(fs::is_empty(dir_ / "torrents"));
    // One byte below the file's size of 3, so the same call is now refused with "0".
    ASSERT_EQ(upload_->put_MaxSize(2), S_OK);
    ASSERT_EQ(upload_->SaveFileToDb(tag.get(), nullptr, result.Out()), S_OK);
    EXPECT_EQ(result.Utf8(), "0");
}

TEST_F(Quillpost, FileExistsLikeTheFileSearch) {
    ASSERT_EQ(Start(Field("a", "x") + End()), S_OK);
    std::ofstream(dir_ / "torrents" / "a.torrent") << "x";
    struct Case {
        std::string path;
        bool exists;
    } cases[] = {
        {(dir_ / "torrents").string(), true},
        {(dir_ / "torrents" / "a.torrent").string(), true},
        {(dir_ / "torrents" / "*.torrent").string(), true},
        {(dir_ / "torrents" / "?.torrent").string(), true},
        {(dir_ / "torrents" / "b.torrent").string(), false},
        {(dir_ / "nowhere" / "a.torrent").string(), false},
    };
    for (const Case& c : cases) {
        com::Bstr path(c.path);
        // Neither VARIANT_TRUE, which is -1, nor VARIANT_FALSE, which is 0, so an output left
        // unwritten fails in both kinds of case.
        VARIANT_BOOL exists = 1;
        ASSERT_EQ(upload_->FileExists(path.get(), &exists), S_OK);
        // Folders count as existing, and a pattern counts when some entry matches: "?.torrent"
        // finds a.torrent. A missing folder gives false, not an error.
        EXPECT_EQ(exists, c.exists ? VARIANT_TRUE : VARIANT_FALSE) << c.path;
    }
}

TEST_F(Quillpost, PropertiesLateBound) {
    ASSERT_EQ(Start(Field("a", "x") + End()), S_OK);
    ASSERT_EQ(com::PutProperty(object_.get(), "MaxSize", com::Variant::Text("100")), S_OK);
    ASSERT_EQ(com::PutProperty(object_.get(), "ExtName", com::Variant::Text("TORRENT")), S_OK);
    // FileSize can be written by the page too. The 16-bit value is widened to the property's
    // 32-bit type, as the text "100" is converted to a number for MaxSize.
    ASSERT_EQ(com::PutProperty(object_.get(), "FileSize", com::Variant::I2(7)), S_OK);
    com::Variant value;
    ASSERT_EQ(com::GetProperty(object_.get(), "maxsize", &value), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 100);
    ASSERT_EQ(com::GetProperty(object_.get(), "ExtName", &value), S_OK);
    EXPECT_EQ(value.Utf8(), "TORRENT");
    ASSERT_EQ(com::GetProperty(object_.get(), "FileSize", &value), S_OK);
    EXPECT_EQ(value.lVal, 7);
    const std::byte bytes[] = {std::byte{1}, std::byte{2}};
    ASSERT_EQ(com::PutProperty(object_.get(), "DBContent", com::Variant::Bytes(bytes)), S_OK);
    ASSERT_EQ(com::GetProperty(object_.get(), "DBContent", &value), S_OK);
    EXPECT_EQ(com::BytesOf(value.parray).size(), 2u);
    // Text that isn't a number is rejected by the conversion.
    EXPECT_EQ(com::PutProperty(object_.get(), "MaxSize", com::Variant::Text("lots")), DISP_E_TYPEMISMATCH);
}

}  // namespace

namespace {

// A log that was never written reads as "", so the comparison with the expected calls fails and
// the test reports the difference.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class SaveToDB : public Quillpost {
protected:
    // Needs a successful Start first, because it calls through upload_. The result Variant has to
    // stay empty on success and on failure alike; the HRESULT is the whole answer.
    HRESULT Save(const fs::path& file, const std::string& connection, const std::string& sql) {
        com::Bstr disk(file.string()), conn(connection), query(sql);
        com::Variant result;
        HRESULT hr = upload_->SaveToDB(disk.get(), conn.get(), query.get(), &result);
        EXPECT_EQ(result.vt, VT_EMPTY);
        return hr;
    }
};

TEST_F(SaveToDB, SendsChunksOf4096ThenTheRestThenUpdateAndClose) {
    // Registers the recording library in the test's private registry, where SaveToDB then finds it
    // as its recordset; it writes the calls it receives to RECORDSET_LOG.
    ASSERT_EQ(std::system((std::string(COM_REGSVR_PATH) + " -s " + RECORDING_LIBRARY).c_str()), 0);
    const fs::path log = dir_ / "calls.log";
    setenv("RECORDSET_LOG", log.c_str(), 1);
    ASSERT_EQ(Start(Field("a", "x") + End()), S_OK);
    struct Case {
        std::size_t size;
        const char* chunks;
    } cases[] = {
        {4096, "AppendChunk 4096 bytes\n"},
        {10000, "AppendChunk 4096 bytes\nAppendChunk 4096 bytes\nAppendChunk 1808 bytes\n"},
        {1, "AppendChunk 1 bytes\n"},
    };
    for (const Case& c : cases) {
        // Removed before each case so that the comparison sees the calls of a single save.
        fs::remove(log);
        std::ofstream(dir_ / "f.torrent", std::ios::binary) << std::string(c.size, 'z');
        ASSERT_EQ(Save(dir_ / "f.torrent", "DSN=site", "SELECT data FROM metatable WHERE id=1"), S_OK);
        // The field is set to Null before the first chunk, so the chunks don't add to what the row
        // held before. The third argument of Open is left out, which the log shows as "missing".
        EXPECT_EQ(ReadAll(log), std::string("CursorLocation=3\nOpen SELECT data FROM metatable WHERE id=1|DSN=site|missing|3\n"
                                            "Fields(0)\nValue=Null\n") +
                                    c.chunks + "Update\nClose\nRelease\n");
    }
    // An empty file changes nothing.
    fs::remove(log);
    std::ofstream(dir_ / "empty.torrent", std::ios::binary).flush();
    ASSERT_EQ(Save(dir_ / "empty.torrent", "DSN=site", "SELECT data FROM metatable"), S_OK);
    // Open, Update and Close still run, but the field is neither set to Null nor given a chunk, so
    // its old contents stay.
    EXPECT_EQ(ReadAll(log), "CursorLocation=3\nOpen SELECT data FROM metatable|DSN=site|missing|3\nUpdate\nClose\nRelease\n");
    unsetenv("RECORDSET_LOG");
}

TEST_F(SaveToDB, StoresTheBytesInARealDatabase) {
    ASSERT_EQ(std::system((std::string(COM_REGSVR_PATH) + " -s " + ADO_LIBRARY).c_str()), 0);
    const std::string db = (dir_ / "site.db").string();
    // Two rows without data; the save below selects id 2 and reads back that row. This test needs
    // the sqlite3 command-line tool.
    ASSERT_EQ(std::system(("sqlite3 '" + db + "' \"CREATE TABLE metatable (id INTEGER PRIMARY KEY, torrentlocalpath TEXT, "
                           "data BLOB); INSERT INTO metatable (id) VALUES (1), (2);\"").c_str()),
              0);
    std::string bytes;
    // 9000 bytes make two chunks of 4096 and a rest of 808. The pattern contains zero bytes, the
    // first at i = 0, so treating the data as text would cut it short.
    for (int i = 0; i < 9000; ++i) bytes.push_back(char((i * 31) ^ (i >> 3)));
    std::ofstream(dir_ / "f.torrent", std::ios::binary) << bytes;
    ASSERT_EQ(Start(Field("a", "x") + End()), S_OK);
    const std::string connection = "Driver=SQLite3;Database=" + db;
    ASSERT_EQ(Save(dir_ / "f.torrent", connection, "SELECT data FROM metatable WHERE id=2"), S_OK);
    // Reads the column back with the sqlite3 tool, independently of the ADO library that wrote it,
    // and discards the byte count that writefile prints.
    ASSERT_EQ(std::system(("sqlite3 '" + db + "' \"SELECT writefile('" + (dir_ / "back.bin").string() +
                           "', data) FROM metatable WHERE id=2;\" >/dev/null").c_str()),
              0);
    EXPECT_EQ(ReadAll(dir_ / "back.bin"), bytes);

    // The failures of its parts reach the page.
    EXPECT_EQ(ErrorNumber(Save(dir_ / "missing.torrent", connection, "SELECT data FROM metatable WHERE id=2")), 53);
    EXPECT_EQ(Save(dir_ / "f.torrent", connection, "SELECT data FROM nowhere"), E_FAIL);
    // There is no row with id 3, so the query opens but has no record to write to.
    EXPECT_EQ(ErrorNumber(Save(dir_ / "f.torrent", connection, "SELECT data FROM metatable WHERE id=3")), 3021);
    com::ErrorInfo info;
    ASSERT_TRUE(com::GetErrorInfo(&info));
    // The recordset's own error comes through with its source, not under the name Quillpost.
    EXPECT_EQ(info.source, "ADODB.Recordset");
    // Has to come last: without this registration the recordset can't be created, which gives 429
    // for a save that worked above.
    ASSERT_EQ(std::system((std::string(COM_REGSVR_PATH) + " -s -u " + ADO_LIBRARY).c_str()), 0);
    EXPECT_EQ(ErrorNumber(Save(dir_ / "f.torrent", connection, "SELECT data FROM metatable WHERE id=2")), 429);
}

}  // namespace
