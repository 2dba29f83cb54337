// brimctl: the library's command-line tool. Uses only brimapi.h (with
// brimapi_results.h) and the DLL's exports, the simulator's control interface
// for the commands that steer the simulated device, and the
// device-management library itself for the inventory of `info`.
#include <windows.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "output.h"
#include "usage.h"

using namespace brimctl;

namespace {

// With no near match the hint is left out; otherwise the message ends like "(did you mean
// 'send'?)".
std::string UnknownCommand(const std::string &command) {
    std::string nearest = Nearest(command, CommandNames());
    return "unknown command '" + command + "'" + (nearest.empty() ? "" : " (did you mean '" + nearest + "'?)");
}

// The words still include "help" itself, so words[1] is the command asked about and a third word
// is already one too many. Help goes to stdout with status 0, while a wrong name is thrown as a
// usage error.
int Help(const std::vector<std::string> &words) {
    if (words.size() > 2) throw UsageError("unexpected argument '" + words[2] + "'");
    if (words.size() < 2) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    std::string text = CommandHelp(words[1]);
    if (text.empty()) throw UsageError(UnknownCommand(words[1]));
    std::fputs(text.c_str(), stdout);
    return 0;
}

// --trace, --trace-level and --trace-file switch the library's trace on for
// this run, before the library is first called.
void SetUpTrace(Context &context) {
    auto level = context.args.Take("trace-level");
    auto file = context.args.Take("trace-file");
    // Any one of the three options is enough to turn the trace on; without them context.trace
    // stays unset, which Dispatch tests later.
    if (!context.args.Trace() && !level && !file) return;
    if (level && *level != "calls" && *level != "steps" && *level != "wire") {
        std::string nearest = Nearest(*level, {"calls", "steps", "wire"});
        throw UsageError("bad value for --trace-level: '" + *level + "' (expected calls, steps or wire" +
                         (nearest.empty() ? ")" : "; did you mean " + nearest + "?)"));
    }
    // An empty path is refused here because below an empty string stands for the option not being
    // given.
    if (file && file->empty()) throw UsageError("bad value for --trace-file: an empty path");
    context.trace = std::make_unique<TraceReader>(level.value_or("steps"), file.value_or(""));
}

// The order of the checks matters: version and help return before SetUpTrace, so neither creates a
// trace reader, and the trace is in place before a command runs.
int Dispatch(Context &context) {
    const auto &words = context.args.Positional();
    if (context.args.Version()) {
        if (!words.empty()) throw UsageError("--version takes no command");
        return RunVersion(context);
    }
    if (!words.empty() && words[0] == "help") return Help(words);
    if (context.args.Help()) {
        if (words.empty()) return Help(words);
        // Only the first word is passed on, so "send 0x402 --help" prints the help of send instead
        // of failing on the extra word.
        return Help({"help", words[0]});
    }
    if (words.empty()) throw UsageError("no command given");
    const std::string &command = words[0];
    SetUpTrace(context);
    int status;
    if (command == "info") {
        if (words.size() > 1) throw UsageError("unexpected argument '" + words[1] + "'");
        status = RunInfo(context);
    } else if (command == "send") {
        status = RunSend(context);
    } else if (command == "listen") {
        status = RunListen(context);
    } else if (command == "demo") {
        status = RunDemo(context);
    } else {
        throw UsageError(UnknownCommand(command));
    }
    context.PrintTrace();  // what the library wrote after the last command step
    // The hint is pointless when this run was already traced, so it needs both a failed open and
    // no trace reader.
    if (context.openFailed && !context.trace)
        context.out.Emit("note", "hint: run it again with --trace to see the step of the open that failed",
                         Value::Object().Add("text", Value::Text("run it again with --trace to see the step of the open that failed")));
    return status;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    // Text is held and written as UTF-8, so the console has to be told to read it that way.
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.push_back(Utf8(argv[i], wcslen(argv[i])));
    try {
        // Locals are destroyed in reverse order, so the context goes before the printer and the
        // arguments it was built from.
        Args args(words);
        Printer printer(args.Json());
        Context context(args, printer);
        return Dispatch(context);
    } catch (const UsageError &e) {
        // Usage errors give status 2 and the usage text on stderr; other exceptions give status 1
        // and only their message.
        std::fprintf(stderr, "brimctl: %s\n\n%s", e.what(), UsageText().c_str());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "brimctl: %s\n", e.what());
        return 1;
    }
}
