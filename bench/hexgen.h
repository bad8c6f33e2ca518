// Clean Intel HEX images of an exact file size, for the benchmarks.
#pragma once

#include <cstdint>
#include <string>

// A file of exactly `size` bytes (at least 120): 16-byte data records with CR LF line ends,
// an extended linear address record at every 64 KiB of data, two shorter records that make
// up the size, and the end-of-file record. Every record sums to zero. The data bytes come
// from `seed`, so two seeds give two different images of the same shape.
std::string MakeHexFile(long size, std::uint32_t seed);

// The bytes a board receives when this file is uploaded after an immediate synchronisation:
// one ':', the content (the file's record characters without its first ':'), one closing ':'.
std::string WireBytes(const std::string& file);
