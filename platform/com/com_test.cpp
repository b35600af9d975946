// Tests of the component runtime: identifiers, texts, variants, error info, the registry file, and
// creation of a real component library loaded from disk, early- and late-bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/com/com.h"
#include "platform/com/sample_component.h"

namespace {

// The Guid tests spell this value as text: Data1 to Data3 print as whole numbers, while the eight
// Data4 bytes print in order, two before the last dash and six after it.
constexpr GUID kQuillpostLib{0x0E1606DD, 0x1C46, 0x11D4, {0xB7, 0x5C, 0x52, 0x55, 0x4C, 0x19, 0x0C, 0x39}};

TEST(Guid, FormatsUpperCaseWithBraces) {
    EXPECT_EQ(com::GuidToString(kQuillpostLib), "{0E1606DD-1C46-11D4-B75C-52554C190C39}");
    EXPECT_EQ(com::GuidToString(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
}

// The refused texts each break one rule: no braces, one digit short, a non-hex digit, a plus sign
// for a dash, a character after the closing brace, and nothing at all.
TEST(Guid, ParsesEitherCaseAndRefusesMalformedText) {
    GUID g{};
    ASSERT_TRUE(com::GuidFromString("{0e1606dd-1c46-11d4-b75c-52554c190c39}", &g));
    EXPECT_EQ(g, kQuillpostLib);
    for (const char* bad : {"0E1606DD-1C46-11D4-B75C-52554C190C39", "{0E1606DD-1C46-11D4-B75C-52554C190C3}",
                            "{0E1606DD-1C46-11D4-B75C-52554C190C3G}", "{0E1606DD+1C46-11D4-B75C-52554C190C39}",
                            "{0E1606DD-1C46-11D4-B75C-52554C190C39}x", ""}) {
        // Starting from GUID_NULL shows that a refused text writes nothing. The text ending in G
        // matters most here, since it fails only at the last byte, after all other fields were
        // read.
        GUID out = GUID_NULL;
        EXPECT_FALSE(com::GuidFromString(bad, &out)) << bad;
        EXPECT_EQ(out, GUID_NULL);
    }
}

TEST(Guid, Utf16Forms) {
    // The text form has 38 characters, so 39 units are the least that also hold the terminating
    // zero.
    OLECHAR buffer[39];
    EXPECT_EQ(StringFromGUID2(kQuillpostLib, buffer, 39), 39);
    CLSID back{};
    EXPECT_EQ(CLSIDFromString(buffer, &back), S_OK);
    EXPECT_EQ(back, kQuillpostLib);
    // One unit short leaves no room for the terminator, so the call returns 0 instead of cutting
    // the text.
    EXPECT_EQ(StringFromGUID2(kQuillpostLib, buffer, 38), 0);
    EXPECT_EQ(CLSIDFromString(u"nonsense", &back), CO_E_CLASSSTRING);
}

TEST(Bstr, KeepsLengthPrefixZerosAndTerminator) {
    // The zero in the middle shows that the length comes from the stored prefix and not from a
    // search for a terminator: 3 units, 6 bytes.
    const OLECHAR text[] = {u'a', 0, u'b'};
    BSTR b = SysAllocStringLen(text, 3);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(SysStringByteLen(b), 6u);
    EXPECT_EQ(b[1], 0);
    // Index 3 lies just past the counted text, where the allocator puts the terminator that plain
    // string code relies on.
    EXPECT_EQ(b[3], 0);
    SysFreeString(b);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    // Three bytes make one and a half 16-bit units: the byte length stays 3, while the unit length
    // rounds down to 1.
    BSTR bytes = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(SysStringByteLen(bytes), 3u);
    EXPECT_EQ(SysStringLen(bytes), 1u);
    SysFreeString(bytes);
}

TEST(Bstr, Utf8RoundTripAndReplacement) {
    com::Bstr b("z\xC3\xA9\xE7\xBB\x84\xF0\x9F\x98\x80");  // z, e-acute, a CJK character, an emoji
    // Counts UTF-16 units, not characters: the first three take one unit each and the emoji takes
    // a surrogate pair, so 3 + 2 = 5.
    EXPECT_EQ(b.Length(), 5u);
    EXPECT_EQ(b.Utf8(), "z\xC3\xA9\xE7\xBB\x84\xF0\x9F\x98\x80");
    // The literal is split because a hex escape runs on through every following hex digit and
    // would swallow the b. The invalid byte FF and the lead byte C3 without its continuation each
    // become one U+FFFD.
    EXPECT_EQ(com::Utf16FromUtf8("a\xFF" "b\xC3"), u"a\uFFFDb\uFFFD");
    EXPECT_EQ(com::Utf16FromUtf8("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
    // A high surrogate without its partner has no UTF-8 form, so the three bytes of U+FFFD stand
    // in for it.
    EXPECT_EQ(com::Utf8FromUtf16(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Variant, ChangeTypeLikeTheScriptingLanguage) {
    struct Case {
        com::Variant from;
        VARTYPE to;
        HRESULT hr;
        long long number;
        const char* text;
    };
    // Text may carry spaces around the number, and 40000 fails for VT_I2 because that type ends at
    // 32767. True is -1 as a VARIANT_BOOL. An empty variant converts to 0 or an empty text,
    // whereas Null is refused for both targets. The number column means nothing in rows that
    // expect text or an error.
    Case cases[] = {
        {com::Variant::Text(" 42 "), VT_I4, S_OK, 42, nullptr},
        {com::Variant::Text("-7"), VT_I2, S_OK, -7, nullptr},
        {com::Variant::Text("40000"), VT_I2, DISP_E_OVERFLOW, 0, nullptr},
        {com::Variant::Text("abc"), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {com::Variant::Text("true"), VT_BOOL, S_OK, -1, nullptr},
        {com::Variant::I4(5), VT_BOOL, S_OK, -1, nullptr},
        {com::Variant::I2(0), VT_BOOL, S_OK, 0, nullptr},
        {com::Variant(), VT_I4, S_OK, 0, nullptr},
        {com::Variant::I4(70000), VT_I2, DISP_E_OVERFLOW, 0, nullptr},
        {com::Variant::I4(-12), VT_BSTR, S_OK, 0, "-12"},
        {com::Variant::Bool(true), VT_BSTR, S_OK, 0, "True"},
        {com::Variant(), VT_BSTR, S_OK, 0, ""},
        {com::Variant::Null(), VT_BSTR, DISP_E_TYPEMISMATCH, 0, nullptr},
        {com::Variant::Null(), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
    };
    for (Case& c : cases) {
        com::Variant out;
        EXPECT_EQ(VariantChangeType(&out, &c.from, 0, c.to), c.hr) << c.to;
        // After an expected failure there is no result to compare, so the loop goes on to the next
        // row.
        if (FAILED(c.hr)) continue;
        ASSERT_EQ(out.vt, c.to);
        if (c.to == VT_BSTR)
            EXPECT_EQ(out.Utf8(), c.text);
        else if (c.to == VT_I4)
            EXPECT_EQ(out.lVal, c.number);
        else if (c.to == VT_I2)
            EXPECT_EQ(out.iVal, c.number);
        else
            EXPECT_EQ(out.boolVal, c.number);
    }
}

TEST(Variant, ByReferenceFormsAreFollowed) {
    LONG value = 17;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &value;
    // This makes two levels of reference, from inner to ref and from ref to value, and both must
    // be followed to reach 17. Since ref only borrows value, there is nothing in it to clear.
    com::Variant inner = com::Variant::RefTo(&ref);
    com::Variant out;
    ASSERT_EQ(VariantChangeType(&out, &inner, 0, VT_BSTR), S_OK);
    EXPECT_EQ(out.Utf8(), "17");
    com::Variant copy;
    ASSERT_EQ(VariantCopyInd(&copy, &inner), S_OK);
    // The type is plain VT_I4 without VT_BYREF, so the copy holds the number itself and no longer
    // depends on value staying alive.
    EXPECT_EQ(copy.vt, VT_I4);
    EXPECT_EQ(copy.lVal, 17);
}

TEST(Variant, CopyIsDeepAndClearFrees) {
    const std::byte data[] = {std::byte{0}, std::byte{13}, std::byte{10}, std::byte{255}};
    com::Variant bytes = com::Variant::Bytes(data);
    ASSERT_EQ(bytes.vt, VT_ARRAY | VT_UI1);
    com::Variant copy;
    ASSERT_EQ(VariantCopy(&copy, &bytes), S_OK);
    // Different array pointers show that the data was duplicated. The size of 4 and the last byte
    // 255 then show that the zero at the front did not end the copy.
    EXPECT_NE(copy.parray, bytes.parray);
    auto view = com::BytesOf(copy.parray);
    ASSERT_EQ(view.size(), 4u);
    EXPECT_EQ(view[3], std::byte{255});
    com::Variant text = com::Variant::Text("abc");
    com::Variant textCopy;
    ASSERT_EQ(VariantCopy(&textCopy, &text), S_OK);
    EXPECT_NE(textCopy.bstrVal, text.bstrVal);
    EXPECT_EQ(textCopy.Utf8(), "abc");
    VariantClear(&textCopy);
    // Clearing also resets the type, so clearing the same variant again finds nothing to free.
    EXPECT_EQ(textCopy.vt, VT_EMPTY);
    EXPECT_TRUE(com::Variant::Missing().IsMissing());
}

TEST(SafeArray, EmptyByteVectorHasUpperBoundMinusOne) {
    SAFEARRAY* empty = com::ByteArrayFrom({});
    // Both bounds start at 7, a value neither call may return, so a bound that was never written
    // shows up.
    LONG lower = 7, upper = 7;
    EXPECT_EQ(SafeArrayGetDim(empty), 1u);
    EXPECT_EQ(SafeArrayGetLBound(empty, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(empty, 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    // The element count is upper - lower + 1, here -1 - 0 + 1 = 0, which is how an array with no
    // elements describes itself.
    EXPECT_EQ(upper, -1);
    // Dimensions count from 1, so a vector has no dimension 2.
    EXPECT_EQ(SafeArrayGetUBound(empty, 2, &upper), DISP_E_BADINDEX);
    void* data = nullptr;
    EXPECT_EQ(SafeArrayAccessData(empty, &data), S_OK);
    // The refused destroy must leave the array intact, because the next two calls still use it.
    // Access has to be ended before the array can be freed.
    EXPECT_NE(SafeArrayDestroy(empty), S_OK);  // locked
    EXPECT_EQ(SafeArrayUnaccessData(empty), S_OK);
    EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
    EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 1), nullptr);
}

TEST(ErrorInfo, IsPerThreadAndTakenOnRead) {
    // A scripting error number sits in the low 16 bits over 0x800A0000, so 9 gives 0x800A0009 and
    // 91, which is hex 5B, gives 0x800A005B. This call is also the one that sets the record read
    // at the end of the test.
    EXPECT_EQ(com::ReportScriptError(9, "Here"), HRESULT(0x800A0009u));
    EXPECT_EQ(ScriptError(91), HRESULT(0x800A005Bu));
    EXPECT_EQ(ScriptError(6), HRESULT(0x800A0006u));
    EXPECT_EQ(ScriptErrorNumber(HRESULT(0x800A005Bu)), 91);
    // E_FAIL lies outside that range, so it has no scripting number and gives 0.
    EXPECT_EQ(ScriptErrorNumber(E_FAIL), 0);
    // Starts as true so that the test passes only if the thread really ran and stored false. The
    // join comes before the value is read, which keeps the two threads from touching it at once.
    bool otherThreadSaw = true;
    std::thread([&] {
        com::ErrorInfo e;
        otherThreadSaw = com::GetErrorInfo(&e);
    }).join();
    EXPECT_FALSE(otherThreadSaw);
    com::ErrorInfo e;
    ASSERT_TRUE(com::GetErrorInfo(&e));
    EXPECT_EQ(e.number, ScriptError(9));
    EXPECT_EQ(e.source, "Here");
    EXPECT_EQ(e.description, "Subscript out of range");
    // The first read took the record away, so a second one finds none.
    EXPECT_FALSE(com::GetErrorInfo(&e));
}

// Each test gets its own registry file through COMPONENT_REGISTRY.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's folders.
        folder_ = std::filesystem::temp_directory_path() /
                  ("comrt-test-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by an aborted run is removed before the new one
        // is made.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        // The folder sub is deliberately absent at this point: the first write has to create it.
        file_ = (folder_ / "sub" / "components.reg").string();
        // Child processes inherit the environment, so the registration tool started by a test
        // works on the same file.
        setenv("COMPONENT_REGISTRY", file_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("COMPONENT_REGISTRY");
        std::filesystem::remove_all(folder_);
    }
    std::filesystem::path folder_;
    std::string file_;
};

TEST_F(RegistryTest, WritesReadsAndDeletesTreesIgnoringCase) {
    EXPECT_EQ(com::RegistryPath(), file_);
    std::string value;
    // No file exists yet, and reading then means not found.
    EXPECT_FALSE(com::RegistryRead("A\\B", &value));
    ASSERT_TRUE(com::RegistryWrite({{"A\\B", "1"}, {"A\\B\\C", "2"}, {"AB", "3"}}));
    // The key in other case replaces the value 1 instead of adding an entry, and the equals sign
    // inside the new value comes back whole.
    ASSERT_TRUE(com::RegistryWrite({{"a\\b", "one=1"}}));
    ASSERT_TRUE(com::RegistryRead("A\\B", &value));
    EXPECT_EQ(value, "one=1");
    // A line break is refused in a key as well as in a value.
    EXPECT_FALSE(com::RegistryWrite({{"bad\nkey", "x"}}));
    EXPECT_FALSE(com::RegistryWrite({{"key", "two\nlines"}}));
    ASSERT_TRUE(com::RegistryDeleteTree("a\\B"));
    EXPECT_FALSE(com::RegistryRead("A\\B\\C", &value));
    // AB shares its letters with the deleted tree but is not below it, so deletion has to match
    // whole key parts and not a bare prefix.
    ASSERT_TRUE(com::RegistryRead("AB", &value));
    EXPECT_EQ(value, "3");
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            // Every thread writes its own keys, so 4 times 10 gives 40 entries. If two writers
            // read the file and then both replaced it, the later one would drop the other's entry
            // and the count would fall short.
            for (int i = 0; i < 10; ++i)
                com::RegistryWrite({{"K" + std::to_string(t) + "_" + std::to_string(i), "v"}});
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(com::RegistryEntries().size(), 40u);
}

TEST_F(RegistryTest, UnregisteredClassesFailWithCOMCodes) {
    CLSID clsid{};
    // The failures follow the order of creation: the name has no class, the class has no entry,
    // and, once registered, the library path leads to no file.
    EXPECT_EQ(CLSIDFromProgID(u"ComSample.Echo", &clsid), CO_E_CLASSSTRING);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ComSampleEcho, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(com::RegisterClass(CLSID_ComSampleEcho, "ComSample.Echo", "x", "/nonexistent/lib.so", "Apartment"), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_ComSampleEcho, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
              CO_E_DLLNOTFOUND);
    IDispatch* dispatch = nullptr;
    // The name-based call reports one scripting error, 429, in place of the detailed COM code, and
    // leaves its text in the thread's record.
    EXPECT_EQ(com::CreateObject("ComSample.Echo", &dispatch), ScriptError(429));
    com::ErrorInfo e;
    ASSERT_TRUE(com::GetErrorInfo(&e));
    EXPECT_EQ(e.description, "ActiveX component can't create object");
}

TEST_F(RegistryTest, RegsvrRegistersCreatesAndUnregistersARealLibrary) {
    // The tool runs as a separate process, so what it registers reaches this test only through the
    // registry file.
    std::string regsvr = std::string(COM_REGSVR_PATH) + " " + COM_SAMPLE_PATH + " >/dev/null";
    ASSERT_EQ(std::system(regsvr.c_str()), 0);
    CLSID clsid{};
    // The name is looked up in lower case although it was registered in mixed case.
    ASSERT_EQ(CLSIDFromProgID(u"comsample.echo", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_ComSampleEcho);
    std::string path;
    ASSERT_TRUE(com::RegistryRead("CLSID\\" + com::GuidToString(clsid) + "\\InprocServer32", &path));
    // The stored path is the canonical one, so it does not depend on the folder the tool was
    // started from.
    EXPECT_EQ(path, std::filesystem::canonical(COM_SAMPLE_PATH).string());

    // Early binding: the vtable of the dual interface.
    com::Ptr<IComSampleEcho> echo;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IComSampleEcho, echo.OutVoid()), S_OK);
    LONG sum = 0;
    EXPECT_EQ(echo->Add(2, 40, &sum), S_OK);
    EXPECT_EQ(sum, 42);
    com::Bstr text("h\xC3\xA9llo");
    EXPECT_EQ(echo->put_Text(text.get()), S_OK);
    com::Bstr back;
    EXPECT_EQ(echo->get_Text(back.Out()), S_OK);
    EXPECT_EQ(back.Utf8(), "h\xC3\xA9llo");
    // An early-bound call returns the error number directly and leaves source and description in
    // the thread's record.
    EXPECT_EQ(echo->Fail(91), ScriptError(91));
    com::ErrorInfo e;
    ASSERT_TRUE(com::GetErrorInfo(&e));
    EXPECT_EQ(e.source, "ComSample.Echo");

    // Late binding: names, coercion of arguments, property put, exceptions.
    com::Ptr<IDispatch> dispatch;
    ASSERT_EQ(com::CreateObject("ComSample.Echo", dispatch.Out()), S_OK);
    // Neither argument is a LONG: the text 5 and the 16-bit 6 are both converted before the
    // addition, giving 11 as VT_I4.
    com::Variant a = com::Variant::Text("5"), b = com::Variant::I2(6), result;
    ASSERT_EQ(com::CallMethod(dispatch.get(), "add", {&a, &b}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 11);
    ASSERT_EQ(com::PutProperty(dispatch.get(), "Text", com::Variant::I4(12)), S_OK);
    com::Variant got;
    ASSERT_EQ(com::GetProperty(dispatch.get(), "TEXT", &got), S_OK);
    EXPECT_EQ(got.Utf8(), "12");
    com::Variant nine = com::Variant::I4(9);
    // The number 9 comes back through EXCEPINFO and is unpacked by CallByName, so late-bound
    // callers see the same code as early-bound ones.
    EXPECT_EQ(com::CallMethod(dispatch.get(), "Fail", {&nine}, nullptr), ScriptError(9));
    ASSERT_TRUE(com::GetErrorInfo(&e));
    EXPECT_EQ(e.description, "Subscript out of range");
    EXPECT_EQ(com::CallMethod(dispatch.get(), "Nope", {}, nullptr), ScriptError(438));
    // The second argument of Add is not passed. This code is not DISP_E_EXCEPTION, so CallByName
    // hands it on unchanged.
    EXPECT_EQ(com::CallMethod(dispatch.get(), "Add", {&a}, &result), DISP_E_PARAMNOTOPTIONAL);

    std::string unregister = std::string(COM_REGSVR_PATH) + " -u " + COM_SAMPLE_PATH + " >/dev/null";
    ASSERT_EQ(std::system(unregister.c_str()), 0);
    EXPECT_EQ(CLSIDFromProgID(u"ComSample.Echo", &clsid), CO_E_CLASSSTRING);
    // Unregistering must remove every entry that registering added, not only the name.
    EXPECT_TRUE(com::RegistryEntries().empty());
}

TEST_F(RegistryTest, RegsvrReportsALibraryThatCannotLoad) {
    // The file missing.so was never created, so loading fails. The second command passes no
    // library at all, and both must end with a nonzero exit status.
    std::string command = std::string(COM_REGSVR_PATH) + " -s " + (folder_ / "missing.so").string() + " 2>/dev/null";
    EXPECT_NE(std::system(command.c_str()), 0);
    std::string usage = std::string(COM_REGSVR_PATH) + " 2>/dev/null";
    EXPECT_NE(std::system(usage.c_str()), 0);
}

}  // namespace
