// The virtual reader's state file.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include "link/results.h"
#include "platform/atomic_file.h"
#include "sim/cards.h"
#include "sim/state_file.h"
#include "support/fixture.h"

namespace cardrw::test {
namespace {

namespace fs = std::filesystem;
using sim::reader_memory;

// A card whose whole state is a byte string.
class kept_card final : public sim::card_model {
public:
    // The defaults give an empty card that a load has to fill, so bytes found in it afterwards
    // came from the file.
    explicit kept_card(bytes s = {}, std::string name = "kept") : state(std::move(s)), name_(std::move(name)) {}
    // Public, so that a test can look at it after casting the reader's card back to kept_card.
    bytes state;
    std::string name() const override { return name_; }
    sim::answer handle(const sim::command&) override { return {}; }
    std::vector<uint8_t> save() const override { return state; }
    // Accepts any bytes. The tests of a card state that does not load use an sle4442 for that
    // reason.
    bool load(const std::vector<uint8_t>& s) override {
        state = s;
        return true;
    }

private:
    std::string name_;
};

// The file of a reader without a card, with a card's name and state put in.
bytes with_card(const sim::reader& r, const std::string& name, const bytes& state) {
    // Precondition: r has no card. Its encoding then ends in five bytes, a name length of 0 and a
    // four-byte state size of 0, which are cut off and written anew.
    bytes out = sim::state_file::encode(r);
    out.erase(out.end() - 5, out.end());  // no name, no state
    out.push_back(uint8_t(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    // The size goes out lowest byte first: 3 becomes 03 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(state.size() >> (8 * i)));
    out.insert(out.end(), state.begin(), state.end());
    return out;
}

bytes read_file(const std::string& path) {
    // A file that cannot be opened reads as empty, so a comparison with the earlier contents also
    // notices that the file is gone. Binary mode keeps line-end bytes as they are.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const bytes& b) {
    // Replaces what the file held. The temporary stream is closed at the end of this statement, so
    // the bytes are in the file before the caller loads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), long(b.size()));
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    // Directory iteration has no fixed order; the sort below makes the list comparable.
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test an empty directory and a path in it for the state file. The file itself does not
// exist until a test or a save creates it.
class StateFile : public ::testing::Test {
protected:
    StateFile() {
        // Both builds' tests, and those of other build trees, may run at the
        // same time: each process has its own file.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / (std::string("cardrw-state-") + (compat_build ? "compat-" : "std-") +
                                                info->name() + "-" + std::to_string(getpid()));
        // Process ids are reused, so a run that was cut off may have left a directory of this
        // name.
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = (dir / "reader.state").string();
    }
    // Also clears what tests leave beside the state file, such as link targets or a directory.
    // Links are removed, not followed.
    ~StateFile() override { fs::remove_all(dir); }

    fs::path dir;
    std::string file;
};

TEST_F(StateFile, KeepsMemoryRateAndCardAcrossRuns) {
    sim::reader first;
    first.insert(std::make_unique<kept_card>(hex("01 02 03")));
    sim::state_file saved(file);
    std::string error;
    // With no file yet, load succeeds, leaves the reader as it is and creates nothing. The later
    // save is measured against this starting point.
    ASSERT_TRUE(saved.load(first, error)) << error;
    EXPECT_FALSE(fs::exists(file)) << "nothing changed yet";
    for (size_t i = 0; i < reader_memory::user_size; ++i) first.memory.bytes[i] = uint8_t(i * 3);
    // A negative value also shows that the sign survives the trip through the file.
    first.memory.set_counter(-2);
    first.set_rate(38400);
    ASSERT_TRUE(saved.save_if_changed(first, error)) << error;

    sim::reader second;
    // A card of the same name but with no state: the three bytes checked below can come from the
    // file alone.
    second.insert(std::make_unique<kept_card>());
    sim::state_file again(file);
    ASSERT_TRUE(again.load(second, error)) << error;
    EXPECT_EQ(second.memory.bytes, first.memory.bytes);
    // The configuration byte holds the rate code, so set_rate(38400) on the first reader shows up
    // here as 0x07, and the loaded rate has to agree with it.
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
    // Deleting the file makes a needless write visible. The next save compares the reader with
    // what was last saved, not with the disk, so it reports success and the file stays away.
    fs::remove(file);
    ASSERT_TRUE(state.save_if_changed(r, error));
    EXPECT_FALSE(fs::exists(file));
    // One changed byte is enough for the file to be written again.
    r.memory.bytes[0] = 0x12;
    ASSERT_TRUE(state.save_if_changed(r, error));
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(StateFile, RefusesAFileThatIsNotAState) {
    struct row {
        const char* what;
        // Damages a copy of a sound encoding in place.
        std::function<void(bytes&)> spoil;
    };
    // One fault per row, so a refusal has one possible cause. In the last row the memory image
    // starts at offset 10 of the file, and the byte hit is the one that holds the rate code.
    const row rows[] = {
        {"other magic", [](bytes& b) { b[0] = 'X'; }},
        {"cut short", [](bytes& b) { b.pop_back(); }},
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
        // A mark in the reader: a load that copied the memory before finding the fault would
        // overwrite it.
        target.memory.bytes[0] = 0x5A;
        sim::state_file state(file);
        std::string error;
        EXPECT_FALSE(state.load(target, error)) << r.what;
        EXPECT_FALSE(error.empty()) << r.what;
        EXPECT_EQ(target.memory.bytes[0], 0x5A) << r.what;
    }
}

// A missing file means a fresh reader and is no error. A path that exists but cannot be opened
// must not be taken for that, or the next save could replace it.
TEST_F(StateFile, AFileThatCannotBeOpenedIsAnErrorNotAFreshReader) {
    struct row {
        const char* what;
        std::function<bool()> make;  // false: not possible here
    };
    const row rows[] = {
        {"a directory", [&] { return fs::create_directory(file); }},
        {"a link to itself",
         [&] {
             // A relative target is looked up from the link's own directory, so this link leads
             // back to itself and cannot be resolved. Where links cannot be made, ec is set
             // instead of an exception thrown, and the row is skipped.
             std::error_code ec;
             fs::create_symlink("reader.state", file, ec);
             return !ec;
         }},
    };
    for (const row& r : rows) {
        // The row before left a directory or a link under this name, which would get in the way of
        // the next one.
        fs::remove_all(file);
        if (!r.make()) continue;
        sim::reader target;
        sim::state_file state(file);
        std::string error;
        EXPECT_FALSE(state.load(target, error)) << r.what;
        EXPECT_FALSE(error.empty()) << r.what;
    }
}

// Only a regular file of a size the layout can have is read: the others are
// refused at once, before anything is read (a FIFO without a writer would
// block, a device such as /dev/zero would never end).
TEST_F(StateFile, RefusesWhatIsNotARegularFileOfAStatesSize) {
    const bytes good = sim::state_file::encode(sim::reader());
    const std::string target = (dir / "real.state").string();
    write_file(target, good);
    struct row {
        const char* what;
        std::function<bool()> make;  // false: not possible here
        // Part of the expected message. It shows that the file was refused for the reason the row
        // is about and not for some other one.
        const char* says;
    };
    const row rows[] = {
        {"a link to a good state file",
         [&] {
             std::error_code ec;
             // The target is a sound state file, so the link itself is the only thing to object
             // to.
             fs::create_symlink(target, file, ec);
             return !ec;
         },
         "symbolic link"},
#ifndef _WIN32
        {"a FIFO without a writer", [&] { return ::mkfifo(file.c_str(), 0600) == 0; }, "not a regular file"},
#endif
        {"a file far larger than any state",
         [&] {
             std::ofstream big(file, std::ios::binary);
             big.seekp(256 << 20);  // sparse: 256 MiB without writing them
             // Without this byte the seek alone would leave the file empty; written at offset
             // 268435456, it sets the size.
             big.put(0);
             return bool(big);
         },
         "too large"},
    };
    for (const row& r : rows) {
        fs::remove_all(file);
        if (!r.make()) continue;
        sim::reader reader;
        reader.memory.bytes[0] = 0x5A;
        std::string error;
        EXPECT_FALSE(sim::state_file(file).load(reader, error)) << r.what;
        EXPECT_NE(error.find(r.says), std::string::npos) << r.what << ": " << error;
        // The refusal must come before anything is copied into the reader.
        EXPECT_EQ(reader.memory.bytes[0], 0x5A) << r.what;
    }
    sim::reader reader;
    std::string error;
#ifndef _WIN32
    if (fs::exists("/dev/zero")) {
        EXPECT_FALSE(sim::state_file("/dev/zero").load(reader, error));
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    }
#endif
    // The file the link pointed to, named directly, is fine.
    EXPECT_TRUE(sim::state_file(target).load(reader, error)) << error;
}

// A save through a symbolic link is refused and says so; neither the link nor
// the file it points to changes.
TEST_F(StateFile, ASaveDoesNotReplaceASymbolicLink) {
    const std::string target = (dir / "real.state").string();
    const bytes old = sim::state_file::encode(sim::reader());
    write_file(target, old);
    std::error_code ec;
    fs::create_symlink(target, file, ec);
    if (ec) GTEST_SKIP() << "cannot make a symbolic link here: " << ec.message();
    sim::reader r;
    // This first state_file names the target directly, so its load passes and r starts out equal
    // to the file.
    sim::state_file state(target);
    std::string error;
    ASSERT_TRUE(state.load(r, error)) << error;
    r.memory.bytes[0] = 0x33;
    // This object has not loaded anything, so the refusal has to come from the save's own look at
    // the path.
    sim::state_file through_link(file);
    EXPECT_FALSE(through_link.save_if_changed(r, error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    // The two checks cover both ways to go wrong: renaming a new file over the link would turn it
    // into a regular file, and writing through it would change the target.
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(read_file(target), old);
}

TEST_F(StateFile, AFailedLoadLeavesTheReaderAsItWas) {
    sim::reader source;
    source.memory.bytes[0] = 0x11;
    // Memory and rate in the file differ from a fresh reader's, so a load that applied them before
    // failing on the card would be noticed.
    source.set_rate(19200);
    const bytes sle4442_state = [] {
        auto card = sim::make_card("sle4442");
        return card->save();
    }();
    bytes wrong_state = sle4442_state;
    // One byte short, so the sle4442 model refuses it although the file around it is well formed.
    wrong_state.pop_back();
    struct row {
        const char* what;
        bytes contents;
        bool slot_holds_sle4442;
    };
    // The last two rows have the same contents. With an empty slot the load has to create the card
    // from its name; otherwise it meets a card already there, whose state must survive the
    // failure.
    const row rows[] = {
        {"unknown card", with_card(source, "nosuchchip", {}), false},
        {"card state that does not load", with_card(source, "sle4442", wrong_state), false},
        {"card state that does not load into the card in the slot", with_card(source, "sle4442", wrong_state), true},
    };
    // The rows' files are sound apart from the card.
    {
        // Control case: the same construction with an undamaged card state loads, and puts a card
        // into an empty slot. The failures below are therefore due to the card part and not to
        // with_card().
        sim::reader check;
        write_file(file, with_card(source, "sle4442", sle4442_state));
        std::string error;
        ASSERT_TRUE(sim::state_file(file).load(check, error)) << error;
        ASSERT_EQ(check.memory.bytes[0], 0x11);
        ASSERT_NE(check.card(), nullptr);
    }
    for (const row& r : rows) {
        write_file(file, r.contents);
        sim::reader target;
        if (r.slot_holds_sle4442) target.insert(sim::make_card("sle4442"));
        // The encoding takes in memory, rate, card name and card state, so comparing it before and
        // after covers the whole reader.
        const bytes before = sim::state_file::encode(target);
        sim::state_file state(file);
        std::string error;
        EXPECT_FALSE(state.load(target, error)) << r.what;
        EXPECT_FALSE(error.empty()) << r.what;
        EXPECT_EQ(sim::state_file::encode(target), before) << r.what;
        EXPECT_EQ(target.card() != nullptr, r.slot_holds_sle4442) << r.what;
        EXPECT_EQ(target.rate(), 9600u) << r.what;
    }
}

TEST_F(StateFile, ACardNameTooLongForItsLengthByteIsNotSaved) {
    struct row {
        size_t length;
        bool saved;
    };
    // 255 is the largest length one byte can hold. 256 would wrap to 0, and the file would then
    // claim a card without a name.
    const row rows[] = {{255, true}, {256, false}};
    for (const row& r : rows) {
        fs::remove_all(file);
        const std::string name(r.length, 'n');
        sim::reader first;
        first.insert(std::make_unique<kept_card>(hex("01 02"), name));
        sim::state_file state(file);
        std::string error;
        ASSERT_TRUE(state.load(first, error)) << error;
        first.memory.bytes[0] = 0x22;
        EXPECT_EQ(state.save_if_changed(first, error), r.saved) << r.length;
        // A refused save must not leave a file behind, not even a partial one.
        EXPECT_EQ(fs::exists(file), r.saved) << r.length;
        if (!r.saved) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        sim::reader second;
        // The same long name with an empty state: the load has to match the 255 characters and
        // bring the two bytes back.
        second.insert(std::make_unique<kept_card>(bytes{}, name));
        ASSERT_TRUE(sim::state_file(file).load(second, error)) << error;
        EXPECT_EQ(second.memory.bytes[0], 0x22);
        EXPECT_EQ(static_cast<kept_card*>(second.card())->state, hex("01 02"));
    }
}

TEST_F(StateFile, AFailedWriteReportsAndKeepsTheOldFile) {
    // A directory at every temporary name makes the write fail, for root too.
    sim::reader r;
    sim::state_file state(file);
    std::string error;
    ASSERT_TRUE(state.load(r, error));
    r.memory.bytes[0] = 0x01;
    ASSERT_TRUE(state.save_if_changed(r, error)) << error;
    const bytes old = read_file(file);
    std::vector<std::string> names{"reader.state"};
    for (unsigned i = 0; i < platform::temporary_names; ++i) {
        const fs::path temp = platform::temporary_name(file, static_cast<unsigned long>(getpid()), i);
        fs::create_directory(temp);
        names.push_back(temp.filename().string());
    }
    std::sort(names.begin(), names.end());

    r.memory.bytes[0] = 0x02;
    EXPECT_FALSE(state.save_if_changed(r, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read_file(file), old);
    EXPECT_EQ(names_in(dir), names);
    // Once one name is free the next save writes the new state.
    fs::remove(platform::temporary_name(file, static_cast<unsigned long>(getpid()), 3));
    EXPECT_TRUE(state.save_if_changed(r, error)) << error;
    EXPECT_NE(read_file(file), old);
}

// Links planted at the temporary names are never written through: the save
// takes a free name, and with none free it fails; the files behind the
// links keep their contents either way.
TEST_F(StateFile, ASaveNeverWritesThroughALinkAtATemporaryName) {
    sim::reader r;
    sim::state_file state(file);
    std::string error;
    ASSERT_TRUE(state.load(r, error));
    std::vector<std::string> victims;
    for (unsigned i = 0; i < platform::temporary_names; ++i) {
        const std::string victim = (dir / ("victim" + std::to_string(i))).string();
        write_file(victim, bytes{uint8_t(i), 0xEE});
        victims.push_back(victim);
        std::error_code ec;
        fs::create_symlink(victim, platform::temporary_name(file, static_cast<unsigned long>(getpid()), i), ec);
        if (ec) GTEST_SKIP() << "cannot make a symbolic link here: " << ec.message();
    }
    auto victims_kept = [&] {
        for (unsigned i = 0; i < victims.size(); ++i)
            EXPECT_EQ(read_file(victims[i]), (bytes{uint8_t(i), 0xEE})) << "the file behind link " << i << " changed";
    };
    r.memory.bytes[0] = 0x44;
    EXPECT_FALSE(state.save_if_changed(r, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "a failed first save left a state file";
    victims_kept();
    // One name free: the save uses it and leaves the links alone.
    const std::string last = platform::temporary_name(file, static_cast<unsigned long>(getpid()), 5);
    fs::remove(last);
    EXPECT_TRUE(state.save_if_changed(r, error)) << error;
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_FALSE(fs::exists(fs::symlink_status(last)));
    victims_kept();
    sim::reader back;
    ASSERT_TRUE(sim::state_file(file).load(back, error)) << error;
    EXPECT_EQ(back.memory.bytes[0], 0x44);
}

TEST(StateFileNames, ATemporaryNameTellsItsProcess) {
    struct row {
        std::string name;
        unsigned long owner;
    };
    const row rows[] = {
        {"reader.state.tmp.1234.0", 1234},
        {"reader.state.tmp.1234", 1234},
        {"reader.state.tmp.7.15", 7},
        {"reader.state.tmp.", 0},
        {"reader.state.tmp.12a", 0},
        {"reader.state.tmp.12.", 0},
        {"reader.state.tmp.12.3x", 0},
        {"reader.state.tmp.4294967295", 4294967295ul},
        {"reader.state.tmp.4294967296", 0},
        {"other.state.tmp.12", 0},
        {"reader.state", 0},
        {"xreader.state.tmp.12", 0},
    };
    for (const row& r : rows) EXPECT_EQ(platform::temporary_owner(r.name, "reader.state"), r.owner) << r.name;
    EXPECT_EQ(platform::temporary_owner(fs::path(platform::temporary_name("/a/b.state", 99, 4)).filename().string(),
                                        "b.state"),
              99u);
}

#ifndef _WIN32
// A save removes the temporary files of processes that have ended (killed
// between create and rename); those of running processes and directories
// stay.
TEST_F(StateFile, ASaveRemovesTheTemporaryFilesOfEndedProcesses) {
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const unsigned long gone = static_cast<unsigned long>(ended);
    const unsigned long running = static_cast<unsigned long>(getppid());
    const std::vector<std::string> stale = {platform::temporary_name(file, gone, 0),
                                            platform::temporary_name(file, gone, 6),
                                            file + ".tmp." + std::to_string(gone)};
    for (const std::string& f : stale) write_file(f, bytes{1, 2, 3});
    const std::string live = platform::temporary_name(file, running, 0);
    write_file(live, bytes{4});
    const std::string own = platform::temporary_name(file, static_cast<unsigned long>(getpid()), 7);
    write_file(own, bytes{5});
    const fs::path stale_dir = platform::temporary_name(file, gone, 1);
    fs::create_directory(stale_dir);
    write_file((dir / "other.tmp.1").string(), bytes{6});

    sim::reader r;
    sim::state_file state(file);
    std::string error;
    ASSERT_TRUE(state.load(r, error));
    r.memory.bytes[0] = 0x09;
    ASSERT_TRUE(state.save_if_changed(r, error)) << error;
    for (const std::string& f : stale) EXPECT_FALSE(fs::exists(f)) << f << " of an ended process is still there";
    EXPECT_TRUE(fs::exists(live)) << "the temporary file of a running process was removed";
    EXPECT_TRUE(fs::exists(own));
    EXPECT_TRUE(fs::is_directory(stale_dir));
    EXPECT_TRUE(fs::exists(dir / "other.tmp.1"));
}
#endif

TEST_F(StateFile, AWriteIntoAMissingDirectoryReportsFailure) {
    sim::reader r;
    sim::state_file state((dir / "missing" / "reader.state").string());
    std::string error;
    // A missing directory counts as a missing file here: the load succeeds, and the trouble shows
    // at the first save.
    ASSERT_TRUE(state.load(r, error));
    // Without a change save_if_changed would return true before trying to write.
    r.memory.bytes[0] = 0;
    EXPECT_FALSE(state.save_if_changed(r, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace cardrw::test
