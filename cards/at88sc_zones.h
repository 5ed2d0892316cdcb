// The AT88SC102 and the AT88SC1604 family as one image of absolute addresses,
// as their frames carry them: zone z from base[z], a write reaching its first
// writable[z] bytes (the next zone's codes and counters lie after them), a
// read running on from any zone to the end. kept lists what lies inside the
// writable parts but is no data (the two fabrication bytes, which never
// change, the issuer's code and its counter, the 102's erase codes and their
// counter): a write of the whole image leaves them alone as it does the
// bytes between the zones.
#pragma once

#include <cstdint>

namespace cardrw::cards::at88sc {

struct image_range {
    uint32_t at = 0, length = 0;
};

struct zone_map {
    uint32_t zones;
    uint32_t base[5];
    uint32_t writable[5];
    uint32_t end;  // one past the last byte a read reaches
    image_range kept[4];
};

inline constexpr zone_map zones_102{3, {0, 22, 92}, {22, 70, 86}, 178, {{0, 2}, {10, 3}, {86, 6}, {156, 20}}};
inline constexpr zone_map zones_1604{5, {0, 27, 1227, 1488, 1749}, {21, 1195, 256, 256, 258}, 2007, {{0, 2}, {10, 3}}};
inline constexpr zone_map zones_1604b{5, {0, 27, 545, 1063, 1581}, {21, 512, 512, 512, 461}, 2042, {{0, 2}, {10, 3}}};
inline constexpr zone_map zones_1604c{5, {0, 27, 544, 1061, 1578}, {21, 512, 512, 512, 460}, 2011, {{0, 2}, {10, 3}}};

constexpr uint32_t zone_of(const zone_map& z, uint32_t address) {
    uint32_t zone = 0;
    while (zone + 1 < z.zones && z.base[zone + 1] <= address) ++zone;
    return zone;
}

// Whether a write may reach the byte at address at all.
constexpr bool in_writable(const zone_map& z, uint32_t address) {
    const uint32_t zone = zone_of(z, address);
    return address < z.end && address - z.base[zone] < z.writable[zone];
}

// Whether a write of the whole image leaves the byte at address alone.
constexpr bool kept_in_image(const zone_map& z, uint32_t address) {
    if (!in_writable(z, address)) return true;
    for (const image_range& k : z.kept)
        if (address >= k.at && address - k.at < k.length) return true;
    return false;
}

}  // namespace cardrw::cards::at88sc
