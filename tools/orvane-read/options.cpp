#include "tools/orvane-read/options.h"

#include <limits>

#include "tools/shared/command_line.h"

namespace orvane_read {
namespace {

using orvane_tools::CommandLine;
using orvane_tools::CommandOption;

CommandOption Flag(const char* name, bool* target) {
  return {name, [target] { *target = true; }, nullptr, ""};
}

// A positive whole number.
CommandOption Count(const char* name, std::uint64_t* target) {
  const std::string option = name;
  return {name, nullptr,
          [option, target](const std::string& value, std::string* error) {
            if (orvane_tools::ParseWholeNumber(value, std::numeric_limits<std::uint64_t>::max(),
                                               target) &&
                *target != 0)
              return true;
            *error = option + " needs a positive whole number, not '" + value + "'";
            return false;
          },
          option + " needs a number"};
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  bool simulateGiven = false;
  CommandLine line;
  line.options = {
      {"--simulate", [&] { options->simulate = simulateGiven = true; }, nullptr, ""},
      Flag("--auto-disable", &options->autoDisable),
      Flag("--visible-light", &options->visibleLight),
      Flag("--json", &options->json),
      Flag("--help", &options->help),
      Flag("-h", &options->help),
      Flag("--version", &options->version),
      Flag("--list", &options->list),
      Flag("--virtual-time", &options->virtualTime),
      Flag("--mrz", &options->mrz),
      Flag("--verify", &options->verify),
      Flag("--trace", &options->trace),
      Flag("--wait-for-silence", &options->waitForSilence),
      Count("--count", &options->count),
      Count("--unplug-after", &options->unplugAfter),
      {"--simulate-documents", nullptr,
       [options](const std::string& value, std::string* error) {
         if (value.empty()) {
           *error = "--simulate-documents needs a file";
           return false;
         }
         options->documentsFile = value;
         options->simulate = true;
         return true;
       },
       "--simulate-documents needs a file"},
  };
  if (!orvane_tools::ParseCommandLine(args, line, error)) return false;
  // Alternatives: the samples, or the file's documents.
  if (simulateGiven && !options->documentsFile.empty()) {
    *error = "--simulate and --simulate-documents cannot be used together";
    return false;
  }
  // --list looks at the system's interfaces and reads nothing: what it cannot
  // honour is refused, not ignored.
  if (options->list && !options->help && !options->version) {
    const struct {
      const char* name;
      bool given;
    } reading[] = {{"--simulate", simulateGiven},
                   {"--simulate-documents", !options->documentsFile.empty()},
                   {"--count", options->count != 0},
                   {"--auto-disable", options->autoDisable},
                   {"--visible-light", options->visibleLight},
                   {"--mrz", options->mrz},
                   {"--verify", options->verify},
                   {"--trace", options->trace},
                   {"--wait-for-silence", options->waitForSilence},
                   {"--virtual-time", options->virtualTime},
                   {"--unplug-after", options->unplugAfter != 0}};
    for (const auto& r : reading) {
      if (r.given) {
        *error = std::string("--list takes only --json, not ") + r.name;
        return false;
      }
    }
  }
  // Hooks for testing the tool, which mean nothing to a real reader.
  if (!options->simulate && (options->virtualTime || options->unplugAfter != 0)) {
    *error = std::string(options->virtualTime ? "--virtual-time" : "--unplug-after") +
             " needs --simulate or --simulate-documents";
    return false;
  }
  return true;
}

// The text is a raw string: backslashes appear exactly as typed, and a closing parenthesis
// directly followed by a double quote would end it early.
std::string UsageText(const std::string& program) {
  return "Usage: " + program + R"( [OPTIONS]

Reads documents from the optical document reader and prints the text of each
one as it is scanned. Each read is answered with the good-read signal (green
light, one beep; with --verify only a sound machine-readable zone). Stops on
Ctrl-C, after --count documents, when the output is closed, or when the reader
goes away.

Options:
  --simulate        use a simulated reader that scans sample documents
                    (what the reader shows a person goes to stderr)
  --count N         stop after N documents (with --verify, N good reads)
  --auto-disable    let the reader disable itself after every document; it is
                    enabled again for the next one
  --visible-light   read with the visible-light lamp
  --wait-for-silence
                    take a document once the reader has been silent for
                    100 ms after it, as the Windows component does, instead of
                    as soon as its end arrives
  --json            print one JSON object per document, with the fields of its
                    machine-readable zone ("mrz", null when it holds none)
  --list            list the HID interfaces with the reader's IDs, whether
                    each can be opened and if not, why; then stop (with
                    --json, as one line of JSON)
  --mrz             print the fields of each document's machine-readable zone
                    and which check digits hold
  --verify          answer a read with the good-read signal only when it is a
                    machine-readable zone whose check digits all hold;
                    otherwise with the bad-read signal (red light, three
                    beeps) and the reason on stderr; the document is printed
                    marked as failed
  --simulate-documents FILE
                    like --simulate, but the reader scans the documents of FILE
                    in turn (one per paragraph: lines of text, blank lines
                    between documents)
  --trace           trace every call to the system, poll, command and event
                    on stderr; a document shows as its length (ORVANE_TRACE=2
                    in the environment shows its text)
  -h, --help        show this help
  --version         show the version

For testing the tool (only with --simulate or --simulate-documents):
  --virtual-time    run the simulated reader on a virtual clock: no waits
  --unplug-after N  unplug the simulated reader after N documents

Exit status:
  0  stopped by Ctrl-C or after --count documents
  1  an unexpected failure of the reader
  2  a bad command line
  3  no reader found (nothing with its IDs, only one of its two interfaces, or
     only interfaces that are neither 0 nor 1)
  4  the reader was found but could not be opened (another program holds it?,
     too many open files?) or did not become ready
  5  the reader was lost while reading
  6  the reader is present but this user may not open its hidraw nodes (see
     the udev rule in orvane-read(1))
  7  the output could not be written (e.g. closed by '| head'); the reader
     was closed first
  8  the file of --simulate-documents could not be read, holds no document,
     holds a NUL byte, or is over the limits of DOCUMENTS FILE in orvane-read(1)

Stopping: Ctrl-C, SIGTERM and SIGHUP stop as after --count (status 0); one
ignored when the tool started (nohup) stays ignored. Messages, the verdict of
--list included, go to stderr and start with 'orvane-read:'. In
plain output every control character of a document is shown as \xHH and a
backslash as \\; the JSON text is exact.
)";
}

}  // namespace orvane_read
