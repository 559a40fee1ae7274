#pragma once
// Typed access to the mapped shared state block. Integers are single aligned stores, so a reader
// in another process never sees half a value; texts are CP932 inside their cells.
#include "core/ShareMem.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace telq {

class SharedBlock {
public:
    explicit SharedBlock(void* base = nullptr) : base_(static_cast<std::uint8_t*>(base)) {}

    bool valid() const { return base_ != nullptr; }
    std::uint8_t* data() const { return base_; }

    std::int32_t get(shm::Int32Field f) const;
    void set(shm::Int32Field f, std::int32_t value) const;
    std::uint32_t get(shm::UInt32Field f) const;
    void set(shm::UInt32Field f, std::uint32_t value) const;
    std::uint16_t get(shm::UInt16Field f) const;
    void set(shm::UInt16Field f, std::uint16_t value) const;

    // The cell's bytes up to the terminator (or the whole cell when it has none).
    std::string rawText(shm::TextField f) const;
    // The cell as UTF-8.
    std::string text(shm::TextField f) const;

    enum class Write { InPlace, ClearFirst };
    // UTF-8 text stored as CP932, cut on a character boundary to leave room for the terminator.
    void setText(shm::TextField f, std::string_view utf8, Write mode = Write::InPlace) const;
    // CP932 bytes stored as they are, cut likewise.
    void setRawText(shm::TextField f, std::string_view cp932, Write mode = Write::InPlace) const;

    void clear(std::size_t offset, std::size_t size) const;
    void clear(shm::TextField f) const { clear(f.offset, f.size); }
    void clear(shm::BytesField f) const { clear(f.offset, f.size); }
    void clearAll() const { clear(0, shm::kBlockSize); }

private:
    std::uint8_t* base_;
};

} // namespace telq
