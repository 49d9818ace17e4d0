#pragma once

#include <cstdint>
#include <string_view>

namespace ember {
class PE;
}

namespace ember::internal {

/// One data-directory step as the driver calls it: the directory's
/// VirtualAddress and Size, the result applied to the object's members.
using DirectoryStepFn = void (*)(PE& pe, int64_t rva, int64_t size);

// Each step lives in its own file and applies its own result.
void run_import_step(PE& pe, int64_t rva, int64_t size);
void run_export_step(PE& pe, int64_t rva, int64_t size);
void run_delay_import_step(PE& pe, int64_t rva, int64_t size);
void run_bound_import_step(PE& pe, int64_t rva, int64_t size);
void run_debug_step(PE& pe, int64_t rva, int64_t size);
void run_base_relocation_step(PE& pe, int64_t rva, int64_t size);
void run_tls_step(PE& pe, int64_t rva, int64_t size);
void run_load_config_step(PE& pe, int64_t rva, int64_t size);
void run_exception_step(PE& pe, int64_t rva, int64_t size);
void run_resource_step(PE& pe, int64_t rva, int64_t size);

/// The printable name characters each table allows.
bool is_library_name(std::string_view name);
bool is_import_function_name(std::string_view name);
bool is_export_name(std::string_view name);

}  // namespace ember::internal
