// brimctl: the library's command-line tool. Uses only brimapi.h and the
// DLL's exports (plus the simulator's control interface for --trace and the
// demo's indications).
#include <windows.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "output.h"
#include "usage.h"

using namespace brimctl;

namespace {

int Dispatch(Context &context) {
    const auto &words = context.args.Positional();
    if (context.args.Help() || (!words.empty() && words[0] == "help")) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (words.empty()) throw UsageError("no command given");
    const std::string &command = words[0];
    if (command == "info") {
        if (words.size() > 1) throw UsageError("unexpected argument '" + words[1] + "'");
        return RunInfo(context);
    }
    if (command == "send") return RunSend(context);
    if (command == "listen") return RunListen(context);
    if (command == "demo") return RunDemo(context);
    throw UsageError("unknown command '" + command + "'");
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.push_back(Utf8(argv[i], wcslen(argv[i])));
    try {
        Args args(words);
        Printer printer(args.Json());
        Context context(args, printer);
        return Dispatch(context);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "brimctl: %s\n\n%s", e.what(), UsageText().c_str());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "brimctl: %s\n", e.what());
        return 1;
    }
}
