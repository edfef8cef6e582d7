/*
 * Turns the two bootstrap options into calls of bootstrap_run or bootstrap_write_file, whose
 * result becomes the exit status. The server's path is worked out before the option is compared
 * and is handed on unopened. A wrong number of words or an unknown route prints a usage line and
 * returns 1 instead.
 */
#include "app/host/bootstrap_options.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "bootstrap/bootstrap.h"
#include "platform/system.h"

namespace {

const char BOOT_SERVER_NAME[] = "TOVRBOOT.BIN";
const char INSTALLED_DIR[] = "../share/tovrel";
constexpr int NOT_ASKED = -1;
constexpr int EXIT_REFUSED = 1;

std::string server_path()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    // Without a readable /proc/self/exe the bare name remains, which leads to the current
    // directory.
    if (error) return BOOT_SERVER_NAME;
    const std::filesystem::path beside = self.parent_path() / BOOT_SERVER_NAME;
    const std::filesystem::path installed = self.parent_path() / INSTALLED_DIR / BOOT_SERVER_NAME;
    // With neither file present the path beside the program is returned. For /usr/bin/tovrel the
    // second place is /usr/bin/../share/tovrel/TOVRBOOT.BIN.
    return (std::filesystem::exists(beside, error) || !std::filesystem::exists(installed, error) ? beside : installed)
        .string();
}

} // namespace

int bootstrap_main(int argc, char** argv)
{
    if (argc < 2) return NOT_ASKED;
    const std::string server = server_path();
    if (std::strcmp(argv[1], "--bootstrap") == 0) {
        if (argc > 4) {
            system_print("Usage: tovrel --bootstrap [port [rate]]\n");
            return EXIT_REFUSED;
        }
        return bootstrap_run(server.c_str(), "tovrel", static_cast<int16_t>(argc - 2), argv + 2);
    }
    if (std::strcmp(argv[1], "--bootstrap-file") == 0) {
        const bool routeOk = argc == 3 || (argc == 4 && (std::strcmp(argv[3], "type") == 0 || std::strcmp(argv[3], "rexx") == 0));
        if (!routeOk) {
            system_print("Usage: tovrel --bootstrap-file FILE [type|rexx]\n");
            return EXIT_REFUSED;
        }
        // COUNT is what asks for the ARexx receiver; "type" and no word both give TYPE.
        const BootRoute route = argc == 4 && std::strcmp(argv[3], "rexx") == 0 ? BootRoute::COUNT : BootRoute::TYPE;
        return bootstrap_write_file(server.c_str(), argv[2], route);
    }
    return NOT_ASKED;
}
