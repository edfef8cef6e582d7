// The AMIGA's side of the link: byte values and block sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

constexpr std::uint8_t ACK = 0;
constexpr std::uint8_t OP_READ_TRACK = 1;
constexpr std::uint8_t OP_MOTOR = 2;
constexpr std::uint8_t OP_QUIT = 3;
constexpr std::uint8_t OP_WRITE_TRACK = 4;
constexpr std::uint8_t OP_PUT_FILE = 5;
constexpr std::uint8_t OP_END_WRITE = 6;
constexpr std::uint8_t OP_GET_FILE = 7;
constexpr std::uint8_t OP_GET_ROM = 8;

constexpr std::size_t TRACK_SIZE = 5632;
constexpr int TRACK_COUNT = 160;
constexpr std::size_t DISK_SIZE = TRACK_SIZE * TRACK_COUNT;   // 901,120
// A high-density disk (--hd): 22 sectors a track; its tracks travel as two blocks.
constexpr std::size_t HD_TRACK_SIZE = 2 * TRACK_SIZE;
constexpr std::size_t HD_DISK_SIZE = HD_TRACK_SIZE * TRACK_COUNT;   // 1,802,240

constexpr std::size_t ROM_PART_SIZE = 4096;
constexpr int ROM_PART_COUNT = 128;
constexpr std::size_t ROM_SIZE = ROM_PART_SIZE * ROM_PART_COUNT;  // 524,288

constexpr std::size_t FILE_SIZE_BYTES = 4;   // the size that precedes a file's blocks, MSB first

}  // namespace sim
