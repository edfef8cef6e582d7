// tovrel --ports: the serial devices present, and how to choose one.
//
//   ports_list_main   with "--ports" among the arguments: the list on
//                     standard output and the program's exit status (0, or
//                     1 when the list could not be written); -1 otherwise
//   ports_list_write  the list as found in `places`: the by-id links with
//                     the device each leads to (or that it leads nowhere),
//                     then the ports of each family that answer, each with
//                     what stands in the way of using it
#pragma once

#include <cstdio>
#include <string>

// Where the list looks: the devices, their by-id links, sysfs's tty class.
struct PortsPlaces {
    std::string devices = "/dev";
    std::string byId = "/dev/serial/by-id";
    std::string ttyClass = "/sys/class/tty";
};

int ports_list_main(int argc, char** argv);
void ports_list_write(std::FILE* out, const PortsPlaces& places);
