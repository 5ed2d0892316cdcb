// A batch's overhead per card: the time from a claimed row to its recorded
// card (the row's values put into the script, its plan, the run, the
// read-back, the identification read, the record's two transactions),
// against the same card's exchanges alone: the script, the read-back of what
// it wrote and the identification read, run as one plain script by exp_dis,
// as a hand-written loop would. The reader is
// served on a pty, its replies paced at the line rate; the record is SQLite
// in a scratch directory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "batch/card.h"
#include "batch/digest.h"
#include "batch/job.h"
#include "batch/store.h"
#include "batch/workdir.h"
#include "bench/bench.h"
#include "cardrw.h"
#include "sim/cards.h"

namespace cardrw::bench {

namespace {

constexpr int cards_per_run = 20;
constexpr const char* script_text =
    "csc_4442(dev, 3) { $(psc:hex) }\n"
    "swr_4442(dev, 0x40, 0) { $(serial) $(name) }\n";
// The read-back of the 24 bytes the script writes (8 of the serial, 16 of
// the name), and the SLE4442's identification bytes the record keeps.
constexpr const char* read_back_text =
    "srd_4442(dev, 0x40, 24, \"rb.bin/wb\") { }\n"
    "srd_4442(dev, 0, 4, \"id.bin/wb\") { }\n";

double run_script(int32_t h, const std::string& text) {
    const int fd = ::memfd_create("bench-script", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) return -1;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    int16_t failed = 0;
    const double t0 = now_s();
    const int16_t r = exp_dis(h, path.c_str(), &failed);
    const double t = now_s() - t0;
    ::close(fd);
    return r == 0 ? t : -1;
}

}  // namespace

bool batch_section(const options& o) {
    print_header("batch: time per card against the card's own exchanges (SLE4442, 9600 bit/s, paced replies)");
    served_reader sr;
    sr.reader.insert(sim::make_card("sle4442"));
    sr.server.set_pace(true);
    const int32_t h = sr.open();
    if (!h) return false;

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("cardrw-bench-batch-" + batch::random_hex(6));
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "s.script") << script_text;
        std::ofstream rows(dir / "rows.csv");
        rows << "serial,name,psc\n";
        for (int i = 0; i < cards_per_run * o.runs; ++i) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "%08d", i);
            rows << serial << ",Name of card " << (1000 + i) << ",FFFFFF\n";
        }
    }
    samples batch_s, plain_s, script_s;
    bool ok = true;
    std::thread worker([&] {
        batch::private_directory pd;
        std::string error;
        batch::job j;
        if (!pd.enter(error) || !batch::load_job((dir / "s.script").string(), (dir / "rows.csv").string(), j, error)) {
            note("cannot run: %s", error.c_str());
            ok = false;
            return;
        }
        try {
            auto db = batch::open_store("sqlite:" + (dir / "rec.db").string());
            db->prepare();
            batch::batch_record b;
            b.name = "bench";
            b.script_path = j.script_path;
            b.script_sha256 = j.script_sha256;
            b.data_path = j.data_path;
            b.data_sha256 = j.data_sha256;
            b.fields = "serial,name,psc";
            b.row_count = int64_t(j.table.rows.size());
            b.salt = batch::random_hex(16);
            db->create_batch(b, batch::row_entries(j, b.salt));
            for (int run = 0; run < o.runs; ++run) {
                double batch_t = 0, plain_t = 0, script_t = 0;
                for (int k = 0; k < cards_per_run; ++k) {
                    const double t0 = now_s();
                    const std::string token = batch::random_hex(16);
                    auto row = db->claim(b.id, "bench", "pty", token, batch::now_ms());
                    if (!row) throw batch::store_error("no row", false);
                    const batch::card_record c =
                        batch::personalise(h, j, b, *row, "bench", "pty", token, batch::now_ms());
                    db->finish(c);
                    batch_t += now_s() - t0;
                    if (c.outcome != batch::card_outcome::done) throw batch::store_error("card: " + c.reason, false);

                    std::string text;
                    batch::substitute(j.script, j.table, j.table.rows[size_t(row->number - 1)], text, error);
                    const double s = run_script(h, text);
                    const double p = run_script(h, text + read_back_text);
                    if (s < 0 || p < 0) throw batch::store_error("the plain script failed", false);
                    script_t += s;
                    plain_t += p;
                }
                batch_s.add(batch_t / cards_per_run);
                plain_s.add(plain_t / cards_per_run);
                script_s.add(script_t / cards_per_run);
            }
        } catch (const batch::store_error& e) {
            note("cannot run: %s", e.what());
            ok = false;
        }
    });
    worker.join();
    sr.close();
    std::filesystem::remove_all(dir);
    if (!ok) return false;
    const bool met = report("time per card in the batch", batch_s, plain_s.median(), "ms", 1e3, goal::at_most, 1.05);
    report("  the script alone (no read-back)", script_s, plain_s.median(), "ms", 1e3);
    note("bound: the script, the read-back of what it wrote and the identification read, as one plain script");
    note("cards per hour per reader: %.0f in the batch, %.0f for the exchanges alone (%.1f %% overhead)",
         3600.0 / batch_s.median(), 3600.0 / plain_s.median(), (batch_s.median() / plain_s.median() - 1) * 100);
    return met;
}

}  // namespace cardrw::bench
