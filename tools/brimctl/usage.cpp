#include "usage.h"

#include "messages.h"

namespace brimctl {

std::string UsageText() {
    std::string text =
        "usage: brimctl [--json] [--trace] [--verbose] COMMAND [options]\n"
        "\n"
        "commands:\n"
        "  info   [--device ID] [--media N]       open the device, print what the open selected\n"
        "  send   MESSAGE [fields] [--device ID] [--media N] [--send-option N]\n"
        "                                         send one request, print the reply fields\n"
        "  listen [--types 0xFD,0xFE] [--count N] [--seconds S] [--device ID] [--media N]\n"
        "                                         print indications and service events (Ctrl+C stops)\n"
        "  demo   [--device ID] [--media N]       a short session: every request, indications of each\n"
        "                                         resource (--verbose or --json: the full records)\n"
        "  help                                   this text\n"
        "\n"
        "  --device ID   device identifier (default SIMDEV-0001, the simulator's default device)\n"
        "  --media N     1 any (default), 2, 4, 8 or 16\n"
        "  --json        one JSON object per line instead of text\n"
        "  --trace       also print the wire bodies (hex, sub-blocks split) from the simulator's log\n"
        "  --verbose     demo: print every reply and indication record in full\n"
        "\n"
        "request messages (MESSAGE is hex, with or without 0x) and their fields:\n";
    for (const Message &m : Catalogue()) {
        if (!m.request) continue;
        std::string line = "  " + MessageIdText(m.id);
        line.resize(10, ' ');
        if (m.options.empty()) line += "(no fields)";
        for (const Option &o : m.options) {
            std::string option = std::string("--") + o.name + " " + (o.type == OptionType::Text || o.type == OptionType::NumberItem ? "TEXT" : "N");
            line += (o.required ? option : "[" + option + "]") + " ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    text += "\nexit status: 0 success, 1 the library reported a failure, 2 bad usage\n";
    return text;
}

}  // namespace brimctl
