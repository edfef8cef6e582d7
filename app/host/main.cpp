// The host program tovrel: its options read, the console set up around the
// shared program entry; the simulated AMIGA wired in as the far side of
// sim[:DIR], and the hint for a port that would not open.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#include "app/host/bootstrap_options.h"
#include "app/host/hints.h"
#include "app/host/script.h"
#include "platform/console.h"
#include "platform/host/console/console_host.h"
#include "platform/host/lines/line_open.h"
#include "platform/host/lines/ports_list.h"
#include "platform/host/machine/pc_emulator.h"
#include "platform/system.h"
#include "shell/startup.h"
#include "sim/in_process.h"

#ifndef TOVREL_VERSION
#define TOVREL_VERSION "0"
#endif

namespace {

const char USAGE[] =
    "Usage: tovrel [port [rate]] [options]\n"
    "       tovrel --help | --version | --ports\n"
    "       tovrel --bootstrap [port [rate]]   send the server to a bare AMIGA\n"
    "       tovrel --bootstrap-file FILE [type|rexx]\n"
    "The PC end of a serial link to an AMIGA: disks, files and the ROM.\n"
    "\n"
    "  port   COM port 1 to 4 (default 1)\n"
    "  rate   0 = 110, 1 = 300, 2 = 1200, 3 = 2400, 4 = 4800, 5 = 9600,\n"
    "         6 = 19200 (default), 7 = 38400, 8 = 57600, 9 = 115200 bit/s\n"
    "\n"
    "Options:\n"
    "  -D, --device PATH     where the port leads, as TOVREL_COMn takes it\n"
    "  -b, --baud BITS       the rate in bit/s (110 to 115200) instead of a number\n"
    "  -c, --command 'CMD; CMD; ...'  run the commands as if typed, then end\n"
    "  -e, --stop-on-error   end at the first command that fails (status 2)\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n"
    "      --ports           list the serial devices present\n"
    "\n"
    "Environment:\n"
    "  TOVREL_COM1 .. TOVREL_COM4   where each port leads (default /dev/ttyS0 ..):\n"
    "      /dev/ttyUSB0 (a device or pseudo-terminal), tcp:HOST:PORT,\n"
    "      tcp-listen:[HOST:]PORT, sim[:DIR] (the simulated AMIGA), loopback;\n"
    "      ending in ,paced moves no faster than the rate\n"
    "  TOVREL_PACE=1         pace every line\n"
    "  TOVREL_TIMEOUT=SECS   give up waiting for the AMIGA (default 30; 0 never)\n"
    "  TOVREL_SIM_OPTIONS    misbehaviour flags of the simulated AMIGA\n"
    "  TOVREL_TRACE=FILE     record every byte of the link, timed, in FILE\n"
    "  TOVREL_LINK=auto|seed|extended  the checked link of this project's\n"
    "                        AMIGA server: used when offered (auto), never,\n"
    "                        or required\n"
    "\n"
    "Type \"help\" at the prompt for the commands. Without quit the AMIGA's\n"
    "server program keeps running. Exit status: 0 all commands did what they\n"
    "were asked, 1 a refused setting, 2 a command failed.\n"
    "See man tovrel.\n";

const char SHORT_USAGE[] =
    "Usage: tovrel [-D PATH] [-b BITS] [-c 'CMD; ...'] [-e] [port [rate]]\n"
    "Try 'tovrel --help' for more.\n";

const char VERSION_TEXT[] = "tovrel " TOVREL_VERSION "\n";

constexpr int16_t EXIT_OK = 0;
constexpr int16_t EXIT_REFUSED_SETTING = 1;
constexpr int16_t EXIT_COMMAND_FAILED = 2;
constexpr int DEFAULT_PORT = 1;
constexpr int PORT_COUNT = 4;
// The last bytes of a session may take a while on a slow line: after this
// long the user hears what the program waits for.
constexpr auto FINISH_NOTICE = std::chrono::seconds(1);

// The rates in bit/s that -b takes, and the rate number of each.
struct BaudRate {
    const char* bits;
    const char* number;
};
constexpr BaudRate BAUD_RATES[] = {
    {"110", "0"},   {"300", "1"},   {"1200", "2"},  {"2400", "3"},   {"4800", "4"},
    {"9600", "5"},  {"19200", "6"}, {"38400", "7"}, {"57600", "8"}, {"115200", "9"},
};

// What the command line asks for. A new option is a row of LONG_OPTIONS
// (and a letter of SHORT_OPTIONS), a field here and a case in read_options.
struct Options {
    bool help = false;
    bool version = false;
    bool ports = false;
    const char* device = nullptr;
    const char* baud = nullptr;
    bool scripted = false;
    std::string script;
    bool stopOnError = false;
    bool bootstrap = false;
    const char* bootstrapFile = nullptr;
    std::vector<const char*> words; // port and rate, or --bootstrap-file's route
};

constexpr int OPTION_PORTS = 256; // long options without a letter
constexpr int OPTION_BOOTSTRAP = 257;
constexpr int OPTION_BOOTSTRAP_FILE = 258;
constexpr char MISSING_ARGUMENT = ':';
constexpr char UNKNOWN_OPTION = '?';

// A leading ':' tells a missing argument from an unknown option.
const char SHORT_OPTIONS[] = ":D:b:c:ehV";
const option LONG_OPTIONS[] = {
    {"device", required_argument, nullptr, 'D'},
    {"baud", required_argument, nullptr, 'b'},
    {"command", required_argument, nullptr, 'c'},
    {"stop-on-error", no_argument, nullptr, 'e'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"ports", no_argument, nullptr, OPTION_PORTS},
    {"bootstrap", no_argument, nullptr, OPTION_BOOTSTRAP},
    {"bootstrap-file", required_argument, nullptr, OPTION_BOOTSTRAP_FILE},
    {nullptr, 0, nullptr, 0},
};

// A refusal of the command line before the banner: one line, the usage
// hint, exit status 1.
[[noreturn]] void refuse_options(const std::string& line)
{
    std::fprintf(stderr, "tovrel: %s\n%s", line.c_str(), SHORT_USAGE);
    std::exit(EXIT_REFUSED_SETTING);
}

// "-1" is a rate number, not an option: such a word reaches getopt as a
// stand-in that begins with no '-', and is given back after.
bool is_negative_number(const char* word)
{
    if (word[0] != '-' || word[1] == '\0') return false;
    for (const char* at = word + 1; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') return false;
    }
    return true;
}

// A long option as given, without a value given with '='.
std::string long_option(const char* word)
{
    const std::string given = word;
    return given.substr(0, given.find('='));
}

Options read_options(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    std::vector<std::string> standIns(static_cast<size_t>(argc));
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (is_negative_number(argv[i])) {
            standIns[static_cast<size_t>(i)] = std::string(" ") + argv[i];
            args[static_cast<size_t>(i)] = standIns[static_cast<size_t>(i)].data();
        }
    }
    // getopt permutes args: a word is found again by its address.
    const std::vector<char*> given = args;
    auto given_back = [&](const char* word) -> const char* {
        for (int i = 1; i < argc; ++i) {
            if (given[static_cast<size_t>(i)] == word) return argv[i];
        }
        return word;
    };
    // The option getopt refused: a long one is the word it has passed; a
    // letter may stand among others in its word.
    auto refused = [&](bool longOne) {
        if (longOne) return long_option(given_back(args[static_cast<size_t>(optind - 1)]));
        return std::string("-") + static_cast<char>(optopt);
    };
    auto passed_long = [&]() { return std::strncmp(args[static_cast<size_t>(optind - 1)], "--", 2) == 0; };

    Options options;
    opterr = 0;
    optind = 1;
    for (int letter; (letter = getopt_long(argc, args.data(), SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1;) {
        const char* value = optarg != nullptr ? given_back(optarg) : nullptr;
        switch (letter) {
        case 'D': options.device = value; break;
        case 'b': options.baud = value; break;
        case 'c':
            options.scripted = true;
            options.script += script_commands(value);
            break;
        case 'e': options.stopOnError = true; break;
        case 'h': options.help = true; break;
        case 'V': options.version = true; break;
        case OPTION_PORTS: options.ports = true; break;
        case OPTION_BOOTSTRAP: options.bootstrap = true; break;
        case OPTION_BOOTSTRAP_FILE: options.bootstrapFile = value; break;
        case MISSING_ARGUMENT: refuse_options("option '" + refused(passed_long()) + "' needs a value");
        case UNKNOWN_OPTION:
        default: refuse_options("unknown option '" + refused(optopt == 0) + "'");
        }
    }
    for (int i = optind; i < argc; ++i) {
        options.words.push_back(given_back(args[static_cast<size_t>(i)]));
    }
    return options;
}

// The rate number of -b's bit/s.
const char* rate_number_of(const char* bits)
{
    for (const BaudRate& rate : BAUD_RATES) {
        if (std::strcmp(rate.bits, bits) == 0) return rate.number;
    }
    std::string known;
    for (const BaudRate& rate : BAUD_RATES) {
        known += std::string(known.empty() ? "" : ", ") + rate.bits;
    }
    refuse_options("-b " + std::string(bits) + ": the rates are " + known + " bit/s");
}

void set_setting(const char* name, const char* value)
{
#ifdef _WIN32
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

// The port that -D names the line of: the port word's, COM1 without one;
// 0 for a word that is no port, which start-up refuses as ever.
int device_port(const Options& options)
{
    if (options.words.empty() || options.words[0][0] == '\0') return DEFAULT_PORT;
    char* end = nullptr;
    const long port = std::strtol(options.words[0], &end, 10);
    return *end == '\0' && port >= DEFAULT_PORT && port <= PORT_COUNT ? static_cast<int>(port) : 0;
}

// The port and rate words for the program, with -D and -b applied.
std::vector<const char*> program_words(const Options& options)
{
    std::vector<const char*> words = options.words;
    if (options.baud != nullptr) {
        if (words.size() >= 2 && words[1][0] != '\0') {
            refuse_options("the rate is given twice: -b " + std::string(options.baud) + " and " + words[1]);
        }
        words.resize(2, "");
        words[1] = rate_number_of(options.baud);
    }
    if (options.device != nullptr) {
        if (options.device[0] == '\0') refuse_options("-D needs a device, such as /dev/ttyUSB0");
        if (const int port = device_port(options); port != 0) {
            set_setting(("TOVREL_COM" + std::to_string(port)).c_str(), options.device);
        }
    }
    return words;
}

bool bootstrap_asked(const Options& options)
{
    return options.bootstrap || options.bootstrapFile != nullptr;
}

// The bootstrap's own words, after -D and -b have done their part:
// --bootstrap [port [rate]] or --bootstrap-file FILE [type|rexx].
int bootstrap_with(const Options& options, const std::vector<const char*>& words)
{
    std::vector<char*> asked{const_cast<char*>("tovrel")};
    if (options.bootstrapFile != nullptr) {
        asked.push_back(const_cast<char*>("--bootstrap-file"));
        asked.push_back(const_cast<char*>(options.bootstrapFile));
    } else {
        asked.push_back(const_cast<char*>("--bootstrap"));
    }
    for (const char* word : words) {
        asked.push_back(const_cast<char*>(word));
    }
    asked.push_back(nullptr);
    return bootstrap_main(static_cast<int>(asked.size() - 1), asked.data());
}

// Text goes on a row of its own, not after the last prompt.
void print_on_own_row(const char* text)
{
    if (console_column() != 1) system_print("\n");
    system_print(text);
}

// Asked at each check while the last bytes are waited for: Escape or
// Ctrl-C stops the wait.
bool finish_stopped()
{
    static const auto start = std::chrono::steady_clock::now();
    static bool told = false;
    if (!told && std::chrono::steady_clock::now() - start >= FINISH_NOTICE) {
        told = true;
        print_on_own_row("Sending the last bytes (Escape stops the wait)...\n");
    }
    return console_take_break();
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = read_options(argc, argv);
    if (options.help || options.version) {
        bool written = std::fputs(options.help ? USAGE : VERSION_TEXT, stdout) >= 0 && std::fflush(stdout) == 0;
        return written ? EXIT_OK : EXIT_REFUSED_SETTING;
    }
    if (options.ports) {
        char* asked[] = {argv[0], const_cast<char*>("--ports"), nullptr};
        return ports_list_main(2, asked);
    }
    const std::vector<const char*> words = program_words(options);
    line_register_in_process_sim(sim_in_process_start);
    line_register_refusal_handler(hint_line_refused);
    console_listen_prints(hint_printed);
    script_stop_on_failure(options.stopOnError || options.scripted);
    console_listen_line_faults(script_line_fault);
    if (options.scripted) console_start_keys(options.script);
    // A reader or a line peer that goes away is an error to report, not a
    // reason to die: writes fail with EPIPE instead. (Windows has no such
    // signal.)
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    console_start();
    const int16_t count = static_cast<int16_t>(words.size() > 2 ? 2 : words.size());
    int16_t status = static_cast<int16_t>(bootstrap_asked(options) ? bootstrap_with(options, words) : -1);
    if (status < 0) status = program_main(count, words.data());
    // Every byte handed to a line reaches the far side before the end, or
    // the user hears what did not; Escape or Ctrl-C stops the wait.
    const std::string unsent = pc_emulator_finish(finish_stopped);
    if (!unsent.empty()) {
        print_on_own_row(unsent.c_str());
        system_exit(EXIT_COMMAND_FAILED);
    }
    system_exit(status);
}
