/*
 * Field constants are turned into addresses by adding their offset to the mapped base. Integers go
 * through atomic references and texts through bounded byte copies, with UTF-8 converted at this
 * boundary. No function checks for a null base, so callers need a valid block first.
 */
#include "core/SharedBlock.h"

#include "core/Encoding.h"

#include <atomic>
#include <cstring>

namespace telq {
namespace {
// T must match the field's width, and base + offset must be aligned for T.
template <typename T> std::atomic_ref<T> at(std::uint8_t* base, std::size_t offset) {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(base + offset));
}
} // namespace

// Relaxed order makes each integer whole but does not order it against other fields or texts.
std::int32_t SharedBlock::get(shm::Int32Field f) const {
    return at<std::int32_t>(base_, f.offset).load(std::memory_order_relaxed);
}
void SharedBlock::set(shm::Int32Field f, std::int32_t value) const {
    at<std::int32_t>(base_, f.offset).store(value, std::memory_order_relaxed);
}
std::uint32_t SharedBlock::get(shm::UInt32Field f) const {
    return at<std::uint32_t>(base_, f.offset).load(std::memory_order_relaxed);
}
void SharedBlock::set(shm::UInt32Field f, std::uint32_t value) const {
    at<std::uint32_t>(base_, f.offset).store(value, std::memory_order_relaxed);
}
std::uint16_t SharedBlock::get(shm::UInt16Field f) const {
    return at<std::uint16_t>(base_, f.offset).load(std::memory_order_relaxed);
}
void SharedBlock::set(shm::UInt16Field f, std::uint16_t value) const {
    at<std::uint16_t>(base_, f.offset).store(value, std::memory_order_relaxed);
}

std::string SharedBlock::rawText(shm::TextField f) const {
    const char* cell = reinterpret_cast<const char*>(base_ + f.offset);
    return std::string(cell, strnlen(cell, f.size));
}

std::string SharedBlock::text(shm::TextField f) const {
    return enc::fromCp932(rawText(f));
}

void SharedBlock::setText(shm::TextField f, std::string_view utf8, Write mode) const {
    setRawText(f, enc::toCp932(utf8), mode);
}

void SharedBlock::setRawText(shm::TextField f, std::string_view cp932, Write mode) const {
    // Zeroing the cell removes the tail of a longer old text, which InPlace leaves behind the new
    // terminator.
    if (mode == Write::ClearFirst)
        clear(f);
    // Input stops at its first NUL, and one byte is reserved, so the terminator at offset + n
    // stays inside the cell.
    std::size_t n = enc::cp932FitLength(cp932.substr(0, cp932.find('\0')), f.size - 1);
    std::memcpy(base_ + f.offset, cp932.data(), n);
    base_[f.offset + n] = 0;
}

void SharedBlock::clear(std::size_t offset, std::size_t size) const {
    std::memset(base_ + offset, 0, size);
}

} // namespace telq
