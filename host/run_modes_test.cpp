/*
 * Pins programName with a table: each lower-case ".exe" is cut, even one that an earlier cut has
 * formed (x..exeexe becomes x.exe, then x), before a single ".exe" is appended; null counts as
 * empty.
 */
#include "host/run_modes.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgramName, TakesOutEveryExeAndAppendsOne) {
    struct Case {
        const char* argv0;
        const char* name;
    } cases[] = {
        {"vossad", "vossad.exe"},
        {"vossad.exe", "vossad.exe"},
        {"./build/vossad", "./build/vossad.exe"},
        {"a.exe.exe", "a.exe"},
        {"v.exex.exe", "vx.exe"},
        {"x..exeexe", "x.exe"},
        {"VOSSAD.EXE", "VOSSAD.EXE.exe"},
        {"", ".exe"},
        {nullptr, ".exe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(programName(c.argv0), c.name) << (c.argv0 ? c.argv0 : "(null)");
    }
}

}  // namespace
