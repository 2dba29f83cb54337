#include "usage.h"

#include "messages.h"

namespace brimctl {

namespace {

// The default device and the media values are repeated here as plain text. They have to be kept
// equal to kDefaultDevice and to the values TakeDeviceChoice accepts, since nothing ties them
// together.
const char kCommonOptions[] =
    "options of every command:\n"
    "  --device ID          device identifier (default SIMDEV-0001, the simulator's default device)\n"
    "  --media N            1 any (default), 2, 4, 8 or 16\n"
    "  --json               one JSON object per line instead of text\n"
    "  --verbose            demo: print every reply and indication record in full\n"
    "  --trace              print the library's trace of this run: every call, the open and close\n"
    "                       steps with each service call's own result, notifications, the\n"
    "                       device-management library\n"
    "  --trace-level L      calls, steps (the default of --trace) or wire; wire adds every message\n"
    "                       body in hex, which carries your data (numbers, texts)\n"
    "  --trace-file PATH    keep the trace in PATH as JSON lines (it is printed too)\n";

// Shared by both kinds of help, so a change to the exit codes needs one edit here.
const char kExitStatus[] =
    "exit status: 0 success, 1 the library refused (a result with bit 31 set), 2 bad usage\n";

// Produces one line per request message, with its fields in catalogue order. A request added to
// the catalogue therefore appears in the general help and in the help of send without a change
// here.
std::string RequestList() {
    std::string text;
    for (const Message &m : Catalogue()) {
        // The catalogue also holds messages that are not requests; these cannot be sent and are
        // left out.
        if (!m.request) continue;
        std::string line = "  " + MessageIdText(m.id);
        // Pads the id to a fixed column so the fields line up. An id text of five characters is
        // seven long with its indent and gets three blanks; resize would cut one longer than
        // eight.
        line.resize(10, ' ');
        if (m.options.empty()) line += "(no fields)";
        for (const Option &o : m.options) {
            // Text and number items are shown as TEXT, and every other option type, including the
            // number's type, as N.
            std::string option = std::string("--") + o.name + " " +
                                 (o.type == OptionType::Text || o.type == OptionType::NumberItem ? "TEXT" : "N");
            // Square brackets mark an optional field: a required one named x reads --x N, an
            // optional one [--x N]. Each adds a blank behind it, and the loop below trims the last
            // one.
            line += (o.required ? option : "[" + option + "]") + " ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. Each name here has a branch in CommandHelp; a new one without a branch would get an
// empty help text.
const std::vector<std::string> &CommandNames() {
    static const std::vector<std::string> names = {"info", "send", "listen", "demo", "help"};
    return names;
}

std::string UsageText() {
    // The first piece is made a std::string because two string literals cannot be joined with +.
    return std::string(
               "usage: brimctl [--json] [--verbose] [--trace] [--trace-level L] [--trace-file PATH] COMMAND [options]\n"
               "       brimctl --version\n"
               "       brimctl help [COMMAND]      (or: brimctl COMMAND --help)\n"
               "\n"
               "commands:\n"
               "  info     the library, then the device: its record and media, general information\n"
               "           and properties as the device-management library reports them\n"
               "  send     MESSAGE [fields]: send one request, print the reply fields\n"
               "  listen   print indications and service events (Ctrl+C stops)\n"
               "  demo     a short session: every request, indications of each resource\n"
               "           (--verbose or --json: the full records)\n"
               "  help     this text, or the help of one command\n"
               "\n") +
           kCommonOptions + "\nrequest messages (MESSAGE is hex, with or without 0x) and their fields:\n" +
           RequestList() + "\n" + kExitStatus;
}

std::string CommandHelp(const std::string &command) {
    std::string text;
    if (command == "info") {
        text =
            "usage: brimctl info [--device ID] [--media N]\n"
            "\n"
            "Prints the library (interface and file version), opens the device and prints what the\n"
            "open selected, then reads the device-management library itself, through the calls the\n"
            "library makes at open: the device record with its connections, the general\n"
            "information and the device's property set, each field by name.\n"
            "\n"
            "examples:\n"
            "  brimctl info\n"
            "  brimctl --json info --device SIMDEV-0002 --media 16\n";
    } else if (command == "send") {
        text =
            "usage: brimctl send MESSAGE [fields] [--send-option N]\n"
            "\n"
            "Sends one request record and prints the reply fields. Numbers are decimal or 0x-hex.\n"
            "\n"
            "examples:\n"
            "  brimctl send 0x402 --reference 5\n"
            "  brimctl send 0xB01 --kind 1\n"
            "  brimctl --trace --trace-level wire send 0xC01 --text hello\n"
            "\n"
            "request messages and their fields:\n" +
            RequestList();
    } else if (command == "listen") {
        text =
            "usage: brimctl listen [--types IDS] [--emit N] [--count N] [--seconds S]\n"
            "\n"
            "Registers a callback and prints every indication and service event until --count have\n"
            "arrived, --seconds have passed, or Ctrl+C. --types lists the indications to show\n"
            "(0x6FE,0xBFD,... or 0xFD for 0xBFD; \"service\" for service events); its resource 0x0B\n"
            "types are also registered with the device (default 0xBFD,0xBFE,0xBFF, showing all).\n"
            "--emit N asks the device service simulator to send N numbered indications of every\n"
            "kind, so there is something to see without a device.\n"
            "\n"
            "examples:\n"
            "  brimctl listen --emit 12 --count 12\n"
            "  brimctl listen --types 0x4FE,0xBFD --emit 24 --seconds 5\n";
    } else if (command == "demo") {
        text =
            "usage: brimctl demo [--replay TRACE]\n"
            "\n"
            "Sends one request of every message and has the device service simulator emit an\n"
            "indication of each resource and a service event: as text a short session, one line a\n"
            "step; with --verbose or --json every record in full. --replay plays a trace recorded at the\n"
            "wire level instead (the simulator answers each request as recorded and sends the\n"
            "recorded indications at their offsets).\n"
            "\n"
            "examples:\n"
            "  brimctl demo\n"
            "  brimctl --verbose demo\n"
            "  brimctl --trace-level wire --trace-file session.jsonl demo\n"
            "  brimctl demo --replay session.jsonl\n";
    } else if (command == "help") {
        text = "usage: brimctl help [COMMAND]\n\nexamples:\n  brimctl help\n  brimctl help listen\n";
    } else {
        return std::string();
    }
    return text + "\n" + kCommonOptions + "\n" + kExitStatus;
}

}  // namespace brimctl
