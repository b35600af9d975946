/*
 * Prints the banner and usage, picks a mode from the first argument and runs it. No argument means
 * service mode, and an unknown one leads to the console menu. Debug mode shows the full course: it
 * sets the mode flags, runTracker prepares the configuration and creates theServer, the loop gives
 * the server turns while running is set, and stopTracker ends it.
 */
#include "host/run_modes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/product.h"
#include "base/run_state.h"
#include "config/config_store.h"
#include "host/clean_stop.h"
#include "host/service.h"
#include "host/test_mode.h"
#include "http/server.h"
#include "os/process_signals.h"
#include "tracker/tracker.h"

// Being global, it is destroyed after main returns unless closeServer came first; stopTracker
// leaves through _Exit when that destruction must not happen.
std::unique_ptr<Server> theServer;

namespace {

enum class Mode { Install, Remove, Test, Debug, Service, Exit };

// Writes the bytes as they are, so a percent sign in the text is not taken as a format.
void printText(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void printBanner() {
    printText(std::string("Vossa ") + kVersionText + " POWERED BY " + kAuthorCredit + "\r\n");
    printText(std::string(" ") + kHomePage + "\r\n");
}

void printUsage(const std::string& name) {
    const char* n = name.c_str();
    std::printf("\r\nUsage:\r\nFor Install use %s -install\r\nFor UnInstall use %s -remove\r\n"
                "For Debug  use %s -debug\r\nFor Test  use %s -test\r\n\r\n",
                n, n, n, n);
}

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

Mode chooseMode(int argc, char** argv) {
    if (argc < 2) {
        return Mode::Service;
    }
    const char* argument = argv[1];
    if (std::strcmp(argument, "-i") == 0 || std::strcmp(argument, "-install") == 0) {
        return Mode::Install;
    }
    if (std::strcmp(argument, "-remove") == 0) {
        return Mode::Remove;
    }
    if (std::strcmp(argument, "-test") == 0) {
        return Mode::Test;
    }
    if (std::strcmp(argument, "-debug") == 0) {
        return Mode::Debug;
    }
    // Any other number, or -1 for input that is no number, shows the menu again. End of input
    // comes back as 0, so a closed stdin ends the loop.
    for (;;) {
        switch (showMenu()) {
            case 0:
                return Mode::Exit;
            case 1:
                return Mode::Test;
            case 2:
                return Mode::Debug;
            case 3:
                return Mode::Install;
            case 4:
                return Mode::Remove;
            default:
                break;
        }
    }
}

int runDebugMode() {
    serviceMode = false;
    // Set before the stop hook is installed; the other way round, this line could undo a stop
    // already requested.
    running = 1;
    // The console's stop key ends the loop after its turn, so the peers are saved and the statistics
    // written before the process ends.
    os::onConsoleStop(requestStop);
    runTracker();
    Log::write("Debug Mode Started!");
    while (running) {
        theServer->runOnce();
    }
    // Logged before stopTracker, which may end the process instead of returning.
    Log::write("Debug Mode End!");
    stopTracker(0);
    return 0;
}

std::unique_ptr<RequestHandler> makeTracker() { return std::make_unique<Tracker>(); }

// A fatal error closes the server's sockets before the process ends.
void closeServer() { theServer.reset(); }

}  // namespace

void runTracker() {
    // A write past a file-size limit must fail as on a full disk, where every writer copes, and a
    // console that went away must only make the echo of a log line fail.
    os::keepRunningOnFailedWrites();
    std::srand(static_cast<unsigned>(currentTime()));
    startTime = currentTime();
    ConfigStore& config = theConfig();
    config.load(kConfigFileName);
    // The default of -1 marks a missing entry, so an explicit 0 is kept and only an absent or
    // negative value becomes 1.
    if (config.getInt("bt_debug", -1) < 0) {
        config.setInt("bt_debug", 1);
    }
    config.save(kConfigFileName);
    verboseLog = true;
    // Installed before the server is made: if construction fails fatally, theServer is still null
    // and resetting it does nothing.
    Log::setFatalHook(closeServer);
    theServer = std::make_unique<Server>(makeTracker);
}

std::string programName(const char* argv0) {
    std::string name = argv0 != nullptr ? argv0 : "";
    // The search restarts from the front because an erase can join a new match: ".e.exexe" becomes
    // ".exe", which is removed too. "vossad" and "vossad.exe" both end as "vossad.exe", and a null
    // argv0 gives ".exe".
    for (std::size_t at = name.find(".exe"); at != std::string::npos; at = name.find(".exe")) {
        name.erase(at, 4);
    }
    return name + ".exe";
}

int showMenu() {
    std::printf("============================\r\n");
    std::printf("[1]:To Test The DB Connection\r\n");
    std::printf("[2]:To Run As Debug Mod\r\n");
    std::printf("[3]:To Install The Service\r\n");
    std::printf("[4]:To Uninstall The Service\r\n");
    std::printf("[0]:To Exit\r\n");
    std::printf("Enter your choose:");
    // The prompt has no line end, so it might otherwise stay in the buffer while getchar waits.
    std::fflush(stdout);

    int c = std::getchar();
    // Also skips the line end that the previous choice left in the input.
    while (c != EOF && isSpace(c)) {
        c = std::getchar();
    }
    if (c == EOF) {
        return 0;
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::getchar();
    }
    if (!isDigit(c)) {
        // Drops the rest of the line, so that a mistyped word brings the menu back once and not
        // once per character.
        while (c != '\n' && c != EOF) {
            c = std::getchar();
        }
        return -1;
    }
    // Long numbers stop growing past the menu's range; they are no choice either way.
    long long value = 0;
    while (isDigit(c)) {
        // The last step starts below 1000000000, so value stays under 10000000000 and cannot
        // overflow. Typing 1234567890 passes the limit at its tenth digit and returns -1.
        if (value < 1000000000LL) {
            value = value * 10 + (c - '0');
        }
        c = std::getchar();
    }
    if (c != EOF) {
        // The character after the number stays for the next read: "7x" returns 7, and the next
        // call meets the x and returns -1.
        std::ungetc(c, stdin);
    }
    if (value >= 1000000000LL) {
        return -1;
    }
    return static_cast<int>(negative ? -value : value);
}

int runProgram(int argc, char** argv) {
    printBanner();
    std::string name = programName(argc > 0 ? argv[0] : nullptr);
    printUsage(name);
    // A redirected stdout is usually buffered in blocks, so the banner could otherwise stay unseen
    // while a long mode runs.
    std::fflush(stdout);

    switch (chooseMode(argc, argv)) {
        case Mode::Exit:
            return 0;
        case Mode::Install:
            if (installService(name)) {
                Log::write("\n\nService Installed Sucessfully\n");
            } else {
                Log::write("\n\nError Installing Service\n");
            }
            return 0;
        case Mode::Remove:
            if (removeService()) {
                Log::write("\n\nService UnInstalled Sucessfully\n");
            } else {
                Log::write("\n\nError UnInstalling Service\n");
            }
            return 0;
        case Mode::Test:
            return runTestMode();
        case Mode::Debug:
            return runDebugMode();
        case Mode::Service:
            runServiceDispatcher();
            return 0;
    }
    return 0;
}
