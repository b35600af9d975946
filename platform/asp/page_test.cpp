/*
 * Tests the page objects through both the vtable and late binding, with bodies held in memory. The
 * cases cover truncated and oversized bodies, response conversion and the CGI answer, and the
 * creation of an unknown class. Each test builds its own Page, so no request state passes between
 * them.
 */
#include "platform/asp/page.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Uses EXPECT because the ASSERT macros return without a value, which this function cannot do.
com::Ptr<IRequest> RequestOf(asp::Page& page) {
    com::Ptr<IRequest> request;
    EXPECT_EQ(page.Context()->get_Request(request.Out()), S_OK);
    return request;
}

TEST(AspRequest, BinaryReadReturnsWhatArrivedAndSaysHowMuch) {
    // The explicit length of 7 keeps the zero byte, which would otherwise end the literal after
    // "ab".
    auto page = asp::Page::FromBytes(std::string("ab\0\r\ncd", 7), 10);  // the client promised 10
    auto request = RequestOf(*page);
    LONG total = 0;
    ASSERT_EQ(request->get_TotalBytes(&total), S_OK);
    EXPECT_EQ(total, 10);
    LONG count = 4;
    VARIANT countRef;
    VariantInit(&countRef);
    countRef.vt = VT_BYREF | VT_I4;
    countRef.plVal = &count;
    com::Variant data;
    ASSERT_EQ(request->BinaryRead(&countRef, &data), S_OK);
    EXPECT_EQ(count, 4);
    auto bytes = com::BytesOf(data.parray);
    ASSERT_EQ(bytes.size(), 4u);
    EXPECT_EQ(bytes[2], std::byte{0});
    // Six declared bytes remain, but the body has only three left, so the read stops early and
    // count becomes 3.
    count = 100;
    ASSERT_EQ(request->BinaryRead(&countRef, &data), S_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(com::BytesOf(data.parray).size(), 3u);
}

TEST(AspRequest, LateBoundAsPagesCallIt) {
    auto page = asp::Page::FromBytes("hello", 5);
    com::Variant request;
    ASSERT_EQ(com::GetProperty(page->Context(), "Request", &request), S_OK);
    ASSERT_EQ(request.vt, VT_DISPATCH);
    com::Variant total;
    ASSERT_EQ(com::GetProperty(request.pdispVal, "TotalBytes", &total), S_OK);
    EXPECT_EQ(total.lVal, 5);
    // Here the count is a plain value, not a reference as in the test above.
    com::Variant count = com::Variant::I4(5), data;
    ASSERT_EQ(com::CallMethod(request.pdispVal, "BinaryRead", {&count}, &data), S_OK);
    EXPECT_EQ(data.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(com::BytesOf(data.parray).size(), 5u);
}

TEST(AspRequest, TotalBytesBeyondALongOverflows) {
    auto page = asp::Page::FromBytes("", 3'000'000'000LL);
    LONG total = 0;
    EXPECT_EQ(RequestOf(*page)->get_TotalBytes(&total), ScriptError(6));
}

TEST(AspResponse, WritesTextNumbersAndNothingForNull) {
    auto page = asp::Page::FromBytes("", 0);
    com::Ptr<IResponse> response;
    ASSERT_EQ(page->Context()->get_Response(response.Out()), S_OK);
    // The three escaped bytes are one UTF-8 character; getting them back unchanged needs UTF-8 as
    // the ANSI code set.
    EXPECT_EQ(response->Write(com::Variant::Text("\xE7\xBB\x84<p>")), S_OK);
    EXPECT_EQ(response->Write(com::Variant::I4(12)), S_OK);
    EXPECT_EQ(response->Write(com::Variant::Null()), S_OK);
    page->Write("!");
    EXPECT_EQ(page->Output(), "\xE7\xBB\x84<p>12!");

    // The zeroed buffer is larger than the answer, so the text compared below is terminated.
    char buffer[256] = {};
    std::FILE* out = fmemopen(buffer, sizeof buffer, "w");
    page->SetStatus("400 Bad Request");
    page->Send(out);
    std::fclose(out);
    EXPECT_STREQ(buffer,
                 "Status: 400 Bad Request\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n\xE7\xBB\x84<p>12!");
}

TEST(AspServer, CreateObjectOfAnUnregisteredClassFailsWith429) {
    // Points the registry at a path that does not exist, so the lookup does not depend on classes
    // registered on the machine.
    setenv("COMPONENT_REGISTRY", "/nonexistent/components.reg", 1);
    auto page = asp::Page::FromBytes("", 0);
    IDispatch* object = nullptr;
    EXPECT_EQ(page->CreateObject("Nobody.Here", &object), ScriptError(429));
    EXPECT_EQ(object, nullptr);
    unsetenv("COMPONENT_REGISTRY");
}

}  // namespace
