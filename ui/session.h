// The console's state behind the HTTP layer: the readers, one lock for every
// operation on them, the watcher of card states, the trace, and the events
// the page follows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ui/batch_view.h"
#include "ui/console.h"
#include "ui/gate.h"

namespace cardrw::ui {

// Server-Sent Events for every page that listens: a numbered queue of the
// latest events.
class event_hub {
public:
    struct event {
        uint64_t id;
        std::string type;
        std::string data;  // JSON, one line
    };
    void publish(const std::string& type, const std::string& data);
    // Waits (blocking) until an event after `after` exists, the hub stops or
    // the time is up; returns the events after `after` still queued.
    std::vector<event> wait(uint64_t after, int timeout_ms);
    uint64_t last() const;
    void stop();
    bool stopped() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<event> events_;
    uint64_t next_ = 1;
    bool stopped_ = false;
};

struct reply {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct reader_state {
    reader_place place;
    int32_t handle = 0;
    int state = -1;         // get_status's card state, -1 before the first answer
    std::string error;      // why the reader cannot be reached
    std::string card;       // the card's description (JSON), "null" without a card
    uint64_t retry_ms = 0;  // no new open before this
};

class session {
public:
    explicit session(const console_options& options);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Every request that passed the gate, but the event stream.
    reply handle(const std::string& method, const admission& a);
    event_hub& hub() { return hub_; }
    // The card watcher: a thread of its own from start() to stop(). It also
    // sees a request to end (SIGINT, SIGTERM) and then calls on_end.
    void start(std::function<void()> on_end);
    void stop();

    // One trace line (from the library's callback).
    void trace(const std::string& line);

private:
    // The outcome of one of the tool's commands.
    struct outcome {
        int status = 0;
        std::string out, err;
    };
    outcome run_command(reader_state& reader, const char* name, std::vector<std::string> args,
                        std::vector<uint8_t>* response = nullptr, uint8_t slot = 0, bool reset = false,
                        bool last_attempt = false);
    void watch();
    void look_at(size_t index);  // under ops_
    std::string readers_json();  // under ops_
    std::string devices_json();
    std::string describe_card(reader_state& reader);
    reader_state* reader_of(const form& params, std::string& error);

    reply api_read(const form& p);
    reply api_write(const form& p);
    reply api_code(form p);
    reply api_map(const form& p);
    reply api_apdu(const form& p);
    reply api_sim(const std::string& what, const form& p);

    console_options options_;
    std::mutex ops_;  // every library call and the virtual reader
    std::vector<reader_state> readers_;
    event_hub hub_;
    std::mutex trace_mutex_;
    std::deque<std::string> trace_;
    std::unique_ptr<batch_view> batch_;  // with --db
    std::mutex batch_mutex_;
    std::string batch_json_;  // the last answer of batch_
    void look_at_batch();
    std::thread watcher_;
    std::function<void()> on_end_;
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
};

}  // namespace cardrw::ui
