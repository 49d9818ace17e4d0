#include "features/pe_feature_tables.hpp"

namespace ember {

// 0x284 stands twice, as trained; the header group takes the last match.
const std::array<uint16_t, kMachineTypeCount> machine_types = {
    0x0,   0x14C, 0x162, 0x166,  0x168,  0x169,  0x184,  0x1A2,  0x1A3,  0x1A4,  0x1A6,  0x1A8,
    0x1C0, 0x1C2, 0x1C4, 0x1D3,  0x1F0,  0x1F1,  0x200,  0x266,  0x284,  0x284,  0x366,  0x466,
    0x520, 0xCEF, 0xEBC, 0x5032, 0x5064, 0x5128, 0x6232, 0x6264, 0x8664, 0x9041, 0xAA64, 0xC0EE,
};

// Several rows share a mask and the ALIGN rows are multi-bit values tested by
// shared bits, so one section may list several of them.
const std::array<SectionFlagName, kSectionFlagCount> section_flag_names = {{
    {"TYPE_REG", 0x0},
    {"TYPE_DSECT", 0x1},
    {"TYPE_NOLOAD", 0x2},
    {"TYPE_GROUP", 0x4},
    {"TYPE_NO_PAD", 0x8},
    {"TYPE_COPY", 0x10},
    {"CNT_CODE", 0x20},
    {"CNT_INITIALIZED_DATA", 0x40},
    {"CNT_UNINITIALIZED_DATA", 0x80},
    {"LNK_OTHER", 0x100},
    {"LNK_INFO", 0x200},
    {"LNK_OVER", 0x400},
    {"LNK_REMOVE", 0x800},
    {"LNK_COMDAT", 0x1000},
    {"MEM_PROTECTED", 0x4000},
    {"NO_DEFER_SPEC_EXC", 0x4000},
    {"GPREL", 0x8000},
    {"MEM_FARDATA", 0x8000},
    {"MEM_SYSHEAP", 0x10000},
    {"MEM_PURGEABLE", 0x20000},
    {"MEM_16BIT", 0x20000},
    {"MEM_LOCKED", 0x40000},
    {"MEM_PRELOAD", 0x80000},
    {"ALIGN_1BYTES", 0x100000},
    {"ALIGN_2BYTES", 0x200000},
    {"ALIGN_4BYTES", 0x300000},
    {"ALIGN_8BYTES", 0x400000},
    {"ALIGN_16BYTES", 0x500000},
    {"ALIGN_32BYTES", 0x600000},
    {"ALIGN_64BYTES", 0x700000},
    {"ALIGN_128BYTES", 0x800000},
    {"ALIGN_256BYTES", 0x900000},
    {"ALIGN_512BYTES", 0xA00000},
    {"ALIGN_1024BYTES", 0xB00000},
    {"ALIGN_2048BYTES", 0xC00000},
    {"ALIGN_4096BYTES", 0xD00000},
    {"ALIGN_8192BYTES", 0xE00000},
    {"ALIGN_MASK", 0xF00000},
    {"LNK_NRELOC_OVFL", 0x1000000},
    {"MEM_DISCARDABLE", 0x2000000},
    {"MEM_NOT_CACHED", 0x4000000},
    {"MEM_NOT_PAGED", 0x8000000},
    {"MEM_SHARED", 0x10000000},
    {"MEM_EXECUTE", 0x20000000},
    {"MEM_READ", 0x40000000},
    {"MEM_WRITE", 0x80000000},
}};

}  // namespace ember
