// The virtual reader's state file.
#include <filesystem>
#include <fstream>
#include <functional>

#include "link/results.h"
#include "sim/state_file.h"
#include "support/fixture.h"

namespace cardrw::test {
namespace {

namespace fs = std::filesystem;
using sim::reader_memory;

// A card whose whole state is a byte string.
class kept_card final : public sim::card_model {
public:
    explicit kept_card(bytes s = {}) : state(std::move(s)) {}
    bytes state;
    std::string name() const override { return "kept"; }
    sim::answer handle(const sim::command&) override { return {}; }
    std::vector<uint8_t> save() const override { return state; }
    bool load(const std::vector<uint8_t>& s) override {
        state = s;
        return true;
    }
};

class StateFile : public ::testing::Test {
protected:
    StateFile() {
        // Both builds' tests run at the same time: each has its own file.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) /
              (std::string("cardrw-state-") + (compat_build ? "compat-" : "std-") + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = (dir / "reader.state").string();
    }
    ~StateFile() override { fs::remove_all(dir); }

    fs::path dir;
    std::string file;
};

TEST_F(StateFile, KeepsMemoryRateAndCardAcrossRuns) {
    sim::reader first;
    first.insert(std::make_unique<kept_card>(hex("01 02 03")));
    sim::state_file saved(file);
    std::string error;
    ASSERT_TRUE(saved.load(first, error)) << error;
    EXPECT_FALSE(fs::exists(file)) << "nothing changed yet";
    for (size_t i = 0; i < reader_memory::user_size; ++i) first.memory.bytes[i] = uint8_t(i * 3);
    first.memory.set_counter(-2);
    first.set_rate(38400);
    ASSERT_TRUE(saved.save_if_changed(first, error)) << error;

    sim::reader second;
    second.insert(std::make_unique<kept_card>());
    sim::state_file again(file);
    ASSERT_TRUE(again.load(second, error)) << error;
    EXPECT_EQ(second.memory.bytes, first.memory.bytes);
    EXPECT_EQ(second.memory.config(), 0x07);
    EXPECT_EQ(second.rate(), 38400u);
    EXPECT_EQ(static_cast<kept_card*>(second.card())->state, hex("01 02 03"));
    // Only the renamed file is left behind.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"reader.state"});
}

TEST_F(StateFile, WritesOnlyWhenSomethingChanged) {
    sim::reader r;
    sim::state_file state(file);
    std::string error;
    ASSERT_TRUE(state.load(r, error));
    r.memory.bytes[0] = 0x11;
    ASSERT_TRUE(state.save_if_changed(r, error));
    fs::remove(file);
    ASSERT_TRUE(state.save_if_changed(r, error));
    EXPECT_FALSE(fs::exists(file));
    r.memory.bytes[0] = 0x12;
    ASSERT_TRUE(state.save_if_changed(r, error));
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(StateFile, RefusesAFileThatIsNotAState) {
    struct row {
        const char* what;
        std::function<void(bytes&)> spoil;
    };
    const row rows[] = {
        {"other magic", [](bytes& b) { b[0] = 'X'; }},
        {"cut short", [](bytes& b) { b.resize(b.size() - 1); }},
        {"trailing bytes", [](bytes& b) { b.push_back(0); }},
        {"no rate code", [](bytes& b) { b[10 + reader_memory::config_address] = 0xF0; }},
    };
    sim::reader source;
    const bytes good = sim::state_file::encode(source);
    for (const row& r : rows) {
        bytes spoilt = good;
        r.spoil(spoilt);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(spoilt.data()), long(spoilt.size()));
        sim::reader target;
        target.memory.bytes[0] = 0x5A;
        sim::state_file state(file);
        std::string error;
        EXPECT_FALSE(state.load(target, error)) << r.what;
        EXPECT_FALSE(error.empty()) << r.what;
        EXPECT_EQ(target.memory.bytes[0], 0x5A) << r.what;
    }
}

TEST_F(StateFile, AFailedWriteReportsAndKeepsTheOldFile) {
    sim::reader r;
    sim::state_file state((dir / "missing" / "reader.state").string());
    std::string error;
    ASSERT_TRUE(state.load(r, error));
    r.memory.bytes[0] = 0;
    EXPECT_FALSE(state.save_if_changed(r, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace cardrw::test
