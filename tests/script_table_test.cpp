// The script command table against the library's interface: its names in
// their order, and every export it calls present in the export list and
// declared in the header with the argument list its pattern passes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "interface_text.h"
#include "script/table.h"

namespace cardrw::test {
namespace {

using script::pattern;
using script::roles;
using script::shape;

// The commands, in the order a name is matched against them.
const char* const command_order =
    "swr_24c01a srd_24c01a chk_24c01a swr_24c02 srd_24c02 chk_24c02 swr_24c04 srd_24c04 chk_24c04 "
    "swr_24c08 srd_24c08 chk_24c08 swr_24c16 srd_24c16 chk_24c16 swr_24c64 srd_24c64 chk_24c64 "
    "swr_93c46a srd_93c46a eral_93c46a chk_93c46a swr_93c46 srd_93c46 eral_93c46 chk_93c46 "
    "swr_45d041 srd_45d041 rdstrg_45d041 chk_45d041 "
    "swr_4442 srd_4442 csc_4442 wsc_4442 rsc_4442 rsct_4442 pwr_4442 prd_4442 chk_4442 "
    "swr_4432 srd_4432 pwr_4432 prd_4432 chk_4432 "
    "swr_4404 srd_4404 csc_4404 wsc_4404 rsc_4404 rsct_4404 cesc_4404 wesc_4404 resc_4404 resct_4404 "
    "ser_4404 fakefus_4404 clrpr_4404 clrrd_4404 psnl_4404 chk_4404 "
    "swr_4406 srd_4406 csc_4406 wsc_4406 rsc_4406 rsct_4406 eswc_4406 psnl_4406 chk_4406 "
    "swr_4428 srd_4428 wrwpb_4428 rdwpb_4428 csc_4428 wsc_4428 rsc_4428 rsct_4428 pwr_4428 chk_4428 "
    "swr_4418 srd_4418 wrwpb_4418 rdwpb_4418 pwr_4418 chk_4418 "
    "swr_102 srd_102 ser_102 csc_102 wsc_102 rsc_102 rsct_102 cesc_102 wesc_102 resc_102 resct_102 "
    "clrpr_102 clrrd_102 fakefus_102 psnl_102 chk_102 "
    "swr_1604b srd_1604b ser_1604b csc_1604b wsc_1604b rsc_1604b rsct_1604b cesc_1604b wesc_1604b "
    "resc_1604b resct_1604b clrpr_1604b clrrd_1604b fakefus_1604b psnl_1604b chk_1604b "
    "swr_1604 srd_1604 ser_1604 csc_1604 wsc_1604 rsc_1604 rsct_1604 cesc_1604 wesc_1604 "
    "resc_1604 resct_1604 clrpr_1604 clrrd_1604 fakefus_1604 psnl_1604 chk_1604 "
    "srd_ver set_baud cmp_dvsc srd_dvsc swr_dvsc setsc_md turn_on turn_off auto_pull get_status "
    "swr_eeprom srd_eeprom srd_snr dv_beep write_45 read_45 cpu_reset cpu_protocol";

// Splits at any run of blanks or line ends and never yields an empty word. In command_order each
// literal ends with a blank, because adjacent literals are joined directly and two names would
// otherwise merge into one.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// The exported names of cmake/exports.txt.
std::set<std::string> exported() {
    // Takes the first word of each line and ignores the rest, as well as blank lines and lines
    // starting with '#'. The empty test has to come first, since w[0] needs a word.
    std::set<std::string> names;
    std::istringstream in(cardrw_exports_text);
    for (std::string line; std::getline(in, line);) {
        const auto w = words(line);
        if (!w.empty() && w[0][0] != '#') names.insert(w[0]);
    }
    return names;
}

// "int16_t CARDRW_CALL name(int32_t handle, const uint8_t *data)" in the
// header -> "int32_t,const uint8_t*": the parameter types without names.
// Empty when the header does not declare name so.
std::string declared_parameters(const std::string& name) {
    const std::string header = cardrw_header_text;
    // The opening parenthesis belongs to the key, so looking for swr_1604 does not stop at
    // swr_1604b. The search is literal: a declaration with other spacing or a line break before
    // the parenthesis counts as not declared.
    const std::string key = "int16_t CARDRW_CALL " + name + "(";
    const size_t at = header.find(key);
    if (at == std::string::npos) return "";
    // The list ends at the first ')', so this works only for parameters that contain no
    // parentheses themselves.
    const size_t end = header.find(')', at);
    std::string list = header.substr(at + key.size(), end - at - key.size());
    std::string types;
    std::istringstream in(list);
    for (std::string param; std::getline(in, param, ',');) {
        // Drop the parameter's name: the identifier after the last blank or '*'.
        const size_t cut = param.find_last_of(" *");
        // Keeps everything up to and including the last blank or '*': " const uint8_t *data"
        // becomes " const uint8_t *". When neither occurs, cut + 1 wraps to 0 and the type is
        // empty.
        std::string type = param.substr(0, cut + 1);
        std::string compact;
        // Joins the words with single blanks but puts a lone "*" directly behind the type, giving
        // "const uint8_t*". The loop below does the same for a longer word that starts with a
        // star, such as "**".
        for (const std::string& w : words(type)) compact += (compact.empty() || w == "*" ? "" : " ") + w;
        for (size_t p; (p = compact.find(" *")) != std::string::npos;) compact.erase(p, 1);
        if (!types.empty()) types += ",";
        types += compact;
    }
    return types;
}

// The texts must look exactly as declared_parameters() builds them: no blank after a comma and
// none before a star. The export test looks shapes up with at(), which throws for a missing one,
// so a new shape needs a row here.
const std::map<shape, std::string> parameters = {
    {shape::range_in, "int32_t,int16_t,int16_t,const uint8_t*"},
    {shape::range_out, "int32_t,int16_t,int16_t,uint8_t*"},
    {shape::zone_in, "int32_t,int16_t,int16_t,int16_t,const uint8_t*"},
    {shape::zone_out, "int32_t,int16_t,int16_t,int16_t,uint8_t*"},
    {shape::page_in, "int32_t,int16_t,int16_t,int32_t,const uint8_t*"},
    {shape::page_out, "int32_t,int16_t,int16_t,int32_t,uint8_t*"},
    {shape::erase, "int32_t,int16_t,int16_t"},
    {shape::zone_erase, "int32_t,int16_t,int16_t,int16_t"},
    {shape::code, "int32_t,int16_t,const uint8_t*"},
    {shape::fetch_n, "int32_t,int16_t,uint8_t*"},
    {shape::fetch_text, "int32_t,int16_t,char*"},
    {shape::fetch_value, "int32_t,int16_t*"},
    {shape::fetch_zone_value, "int32_t,int16_t,int16_t*"},
    {shape::fetch_bytes, "int32_t,uint8_t*"},
    {shape::plain, "int32_t"},
    {shape::plain_value, "int32_t,int16_t"},
    {shape::plain_rate, "int32_t,int32_t"},
    {shape::exchange, "int32_t,int16_t,const uint8_t*,uint8_t*"},
};

// The export argument lists each pattern can pass, by argument roles.
bool pattern_takes(const script::command& c) {
    // Role and shape have to agree, because a zone export takes one more int16_t than its plain
    // counterpart. Calling one with the other's arguments would shift every value after the first.
    const bool zone = c.args == roles::zone, page = c.args == roles::page, address = c.args == roles::address;
    switch (c.how) {
        case pattern::write:
            return (address && c.kind == shape::range_in) || (zone && c.kind == shape::zone_in);
        case pattern::read:
            return (address && c.kind == shape::range_out) || (zone && c.kind == shape::zone_out);
        case pattern::erase:
            return (address && c.kind == shape::erase) || (zone && c.kind == shape::zone_erase);
        case pattern::code:
            // Code commands come in two forms: a count with the bytes, or an address and a count
            // with the bytes.
            return address && (c.kind == shape::code || c.kind == shape::range_in);
        case pattern::fetch:
            // Fetches allow the most shapes, since their results range from a single value to text
            // or a stretch of bytes.
            return address &&
                   (c.kind == shape::fetch_n || c.kind == shape::fetch_text || c.kind == shape::range_out ||
                    c.kind == shape::fetch_value || c.kind == shape::fetch_zone_value || c.kind == shape::fetch_bytes);
        case pattern::plain:
            return address && (c.kind == shape::plain || c.kind == shape::plain_value || c.kind == shape::plain_rate);
        case pattern::pieces_write:
            // Large transfers address either by byte or by page and offset. The page form has a
            // 32-bit count, so its shape differs from range_in in more than the roles.
            return (address && c.kind == shape::range_in) || (page && c.kind == shape::page_in);
        case pattern::pieces_read:
            return (address && c.kind == shape::range_out) || (page && c.kind == shape::page_out);
        case pattern::words_write:
            return address && c.kind == shape::range_in;
        case pattern::words_read:
            return address && c.kind == shape::range_out;
        case pattern::reset:
            return address && c.kind == shape::fetch_bytes;
        case pattern::exchange:
            return address && c.kind == shape::exchange;
    }
    // Reached when the pattern is none of those listed. A newly added pattern therefore fails the
    // test until it gets a case of its own.
    return false;
}

// Order matters because a command is selected by the beginning of the name. swr_1604b has to stand
// before swr_1604; the other way round, swr_1604 would catch both. The pairwise check compares
// each name only with later ones, so the correct order passes.
TEST(ScriptTable, HoldsTheCommandsInMatchingOrder) {
    std::vector<std::string> names;
    for (const script::command& c : script::command_table()) names.push_back(c.name);
    // Comparing whole lists catches a missing, an extra and a misplaced command alike.
    EXPECT_EQ(names, words(command_order));
    // A name that begins a later one would hide it.
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = i + 1; j < names.size(); ++j)
            EXPECT_NE(names[j].rfind(names[i], 0), 0u) << names[i] << " hides " << names[j];
}

// Three sources have to agree: the table, the export list and the header. Adding an export that a
// command has been waiting for therefore also means marking that command as present, or this test
// fails.
TEST(ScriptTable, EveryExportItCallsIsExportedAndDeclaredWithItsArguments) {
    const std::set<std::string> exports = exported();
    // Stops here if the list is empty or cut short. With an empty set, the check on absent
    // commands would pass without having tested anything.
    ASSERT_GT(exports.size(), 100u) << "the export list was not read";
    for (const script::command& c : script::command_table()) {
        // Also applies to commands whose export is absent, so their entries already fit when the
        // export arrives.
        EXPECT_TRUE(pattern_takes(c)) << c.name << ": the pattern cannot pass the export's arguments";
        if (c.present) {
            EXPECT_TRUE(exports.count(c.export_name)) << c.export_name << " is not in cmake/exports.txt";
            // A function that is not declared gives an empty text, which matches no row of
            // parameters, so one comparison covers both a missing and a differing declaration.
            EXPECT_EQ(declared_parameters(c.export_name), parameters.at(c.kind))
                << c.export_name << " is not declared in cardrw.h with the arguments its command passes";
        } else {
            // Once the export exists the command must call it.
            EXPECT_FALSE(exports.count(c.export_name)) << c.export_name << " is exported but its command fails";
        }
    }
}

TEST(ScriptTable, ZoneAreasFollowTheZoneArgument) {
    // The result of find_command() is used without a test, so this may only be called with names
    // that match a command.
    const auto area = [](const char* name, int32_t zone) { return script::find_command(name)->area(zone); };
    EXPECT_EQ(area("srd_102", 1), 70);
    // Zones outside the command's table have area 0 instead of being an error. The checks with -1
    // and 5 cover both ends for the 1604.
    EXPECT_EQ(area("srd_102", 3), 0);
    EXPECT_EQ(area("srd_1604b", 0), 2042);
    EXPECT_EQ(area("swr_1604b", 4), 461);
    EXPECT_EQ(area("srd_1604", 3), 519);
    EXPECT_EQ(area("ser_1604", 1), 1195);
    EXPECT_EQ(area("srd_1604", -1), 0);
    EXPECT_EQ(area("srd_1604", 5), 0);
    // This command has no zones, so the argument is ignored and the result is the full 2048 bytes.
    EXPECT_EQ(area("srd_24c16", 9), 2048);
    EXPECT_EQ(std::string(script::find_command("chk_1604c")->name), "chk_1604");
    EXPECT_EQ(std::string(script::find_command("get_status_DPEx")->name), "get_status");
    // The command name and the export name may differ, here in the capital letter, so export_name
    // has to be used when looking up the library's function.
    EXPECT_EQ(std::string(script::find_command("read_45")->export_name), "Read_45");
    // A name that no command begins gives a null pointer, not a nearest match.
    EXPECT_EQ(script::find_command("srd_2042"), nullptr);
}

}  // namespace
}  // namespace cardrw::test
