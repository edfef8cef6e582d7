// The COM ports Windows has, as the registry lists them
// (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM): "COM1", "COM5", ... in number
// order. tovrel --ports prints them (ports_list.h).
//
//   serial_ports       the names, empty when there are none
//   serial_ports_text  "COM1, COM5", or "none" when there are none
#pragma once

#include <string>
#include <vector>

std::vector<std::string> serial_ports();
std::string serial_ports_text();
