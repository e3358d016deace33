// Registering a module record in the module table: the one way the library, the
// key-bit-set reader and the control tool add a module, so that all of them keep the
// same name rule and table bounds. Private to the library, its tools and its tests.
#pragma once

namespace VnTrcInternal {

enum class ModuleRecord {
    Found, // the name had its record already
    Added, // a record was appended
    NoName, // the name is empty (an empty name would end the table)
    NoRoom, // no area, the table is full or damaged, or the init lock was not had
};

struct ModuleRecordResult {
    ModuleRecord outcome = ModuleRecord::NoRoom;
    unsigned* bits = nullptr; // the record's bits word (Found, Added)
};

// The record of module name, appended when there is none (under the init lock, so a
// name never gets two records across processes).
ModuleRecordResult findOrAddModule(const char* name);

} // namespace VnTrcInternal
