// A structure's fixed fields as one table of (member, offset), from which its
// reader and its writer both follow, so that the two cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/byte_order.hpp"

namespace orvane {

// The little-endian load and append of each field type the wire uses, chosen by overload on the field's type.
struct FieldBytes {
    static void load(const uint8_t* p, uint8_t& v) { v = load_u8(p); }
    static void load(const uint8_t* p, uint16_t& v) { v = load_u16(p); }
    static void load(const uint8_t* p, uint32_t& v) { v = load_u32(p); }
    static void load(const uint8_t* p, uint64_t& v) { v = load_u64(p); }
    static void load(const uint8_t* p, float& v) { v = load_f32(p); }

    static void append(std::vector<uint8_t>& out, uint8_t v) { append_u8(out, v); }
    static void append(std::vector<uint8_t>& out, uint16_t v) { append_u16(out, v); }
    static void append(std::vector<uint8_t>& out, uint32_t v) { append_u32(out, v); }
    static void append(std::vector<uint8_t>& out, uint64_t v) { append_u64(out, v); }
    static void append(std::vector<uint8_t>& out, float v) { append_f32(out, v); }
};

// The type of the member a pointer to member names.
template <typename>
struct MemberType;
template <typename Struct, typename T>
struct MemberType<T Struct::*> {
    using type = T;
};

// One field: the member it fills and where it stands.
template <auto Member, uint64_t Offset>
struct WireField {
    using Type = typename MemberType<decltype(Member)>::type;
    static constexpr uint64_t offset = Offset;
    static constexpr uint64_t size = sizeof(Type);

    template <typename Struct>
    static void read(const uint8_t* base, Struct& fields) {
        FieldBytes::load(base + Offset, fields.*Member);
    }
    template <typename Struct>
    static void append(std::vector<uint8_t>& out, const Struct& fields) {
        FieldBytes::append(out, fields.*Member);
    }
};

// Facts about a table of fields, as functions of the field types alone (a class cannot use its own constant
// members in constant expressions before its body ends).
template <typename First, typename... Rest>
constexpr uint64_t first_field_offset() {
    return First::offset;
}
template <typename... Fields>
constexpr uint64_t fields_end() {
    uint64_t end = 0;
    ((end = Fields::offset + Fields::size), ...);
    return end;
}
template <typename First, typename... Rest>
constexpr bool fields_consecutive() {
    bool consecutive = true;
    uint64_t next = First::offset + First::size;
    ((consecutive = consecutive && Rest::offset == next, next = Rest::offset + Rest::size), ...);
    return consecutive;
}

// The fields in the order they stand. The writer appends them one after the other, so each must begin where the
// one before it ends; `begin` and `end` let each structure check its table against its named offsets.
template <typename... Fields>
struct WireLayout {
    static constexpr size_t count = sizeof...(Fields);
    static constexpr uint64_t begin = first_field_offset<Fields...>();
    static constexpr uint64_t end = fields_end<Fields...>();
    static_assert(fields_consecutive<Fields...>(), "every field begins where the one before it ends");

    // Fills the fields of `fields` from the structure at `base`, whose bytes up to `end` are readable.
    template <typename Struct>
    static void read(const uint8_t* base, Struct& fields) {
        (Fields::read(base, fields), ...);
    }
    // Appends the fields, which stand at `begin` to `end` of the structure.
    template <typename Struct>
    static void append(std::vector<uint8_t>& out, const Struct& fields) {
        (Fields::append(out, fields), ...);
    }
};

}  // namespace orvane
