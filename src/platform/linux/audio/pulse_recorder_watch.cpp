// Recorder watches over libpulse. Created and destroyed on ferrowave-sound; the scans run on the
// session's mainloop thread.
#include "platform/linux/audio/pulse_recorder_watch.h"

#include <algorithm>
#include <atomic>

namespace fw {

namespace {

// Filters over filters are followed this deep, which also ends a loop of them.
constexpr int RECORDER_FOLLOW_DEPTH = 4;

void drop_operation(pa_operation*& operation) {
    if (!operation) return;
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
    operation = nullptr;
}

}  // namespace

struct PulseRecorders::Watch {
    struct SourceEntry {
        std::uint32_t index = PA_INVALID_INDEX;
        std::uint32_t owner_module = PA_INVALID_INDEX;
    };
    struct OutputEntry {
        std::uint32_t source = PA_INVALID_INDEX;
        std::uint32_t owner_module = PA_INVALID_INDEX;
        bool corked = false;
    };

    PulseSession* session = nullptr;
    std::uint32_t monitor = PA_INVALID_INDEX;
    std::function<void()> changed;
    std::atomic<bool> recorded{true};
    // Guarded by the loop lock.
    bool stale = false;  // its connection is gone: it never asks again
    bool again = false;  // something changed while a scan ran
    bool failed = false;
    pa_operation* sources_op = nullptr;
    pa_operation* outputs_op = nullptr;
    std::vector<SourceEntry> sources;
    std::vector<OutputEntry> outputs;

    void set(bool value) {
        if (recorded.exchange(value) == value || !changed) return;
        try {
            changed();
        } catch (...) {
            // Only allocation can fail; the next change calls again.
        }
    }

    // Whether an uncorked stream reads the source. A stream of the server's own (a module's) that
    // feeds a source of that module, as a remapped source does, counts through that source's
    // readers; any other stream (a program's, or a module's loopback) is a reader itself.
    bool read(std::uint32_t source, int depth) const {
        for (const OutputEntry& o : outputs) {
            if (o.source != source) continue;
            bool filter = false;
            if (o.owner_module != PA_INVALID_INDEX) {
                for (const SourceEntry& s : sources) {
                    if (s.owner_module != o.owner_module || s.index == source) continue;
                    filter = true;
                    if (depth < RECORDER_FOLLOW_DEPTH && read(s.index, depth + 1)) return true;
                }
            }
            if (!filter && !o.corked) return true;
        }
        return false;
    }

    void scan() {
        if (stale) return;
        if (sources_op || outputs_op) {
            again = true;
            return;
        }
        again = false;
        failed = false;
        sources.clear();
        outputs.clear();
        pa_context* context = session->context();
        if (context) {
            sources_op = pa_context_get_source_info_list(context, on_source, this);
            outputs_op = pa_context_get_source_output_info_list(context, on_output, this);
        }
        if (!sources_op || !outputs_op) {
            drop_operation(sources_op);
            drop_operation(outputs_op);
            set(true);
        }
    }

    void part_done(pa_operation*& operation, bool ok) {
        pa_operation_unref(operation);
        operation = nullptr;
        failed = failed || !ok;
        if (sources_op || outputs_op) return;
        set(failed || read(monitor, 0));
        if (again) scan();
    }

    static void on_source(pa_context*, const pa_source_info* info, int eol,
                          void* userdata) noexcept {
        auto* w = static_cast<Watch*>(userdata);
        try {
            if (eol == 0 && info) {
                w->sources.push_back(SourceEntry{info->index, info->owner_module});
                return;
            }
        } catch (...) {
            eol = -1;
            pa_operation_cancel(w->sources_op);
        }
        w->part_done(w->sources_op, eol > 0);
    }

    static void on_output(pa_context*, const pa_source_output_info* info, int eol,
                          void* userdata) noexcept {
        auto* w = static_cast<Watch*>(userdata);
        try {
            if (eol == 0 && info) {
                w->outputs.push_back(
                    OutputEntry{info->source, info->owner_module, info->corked != 0});
                return;
            }
        } catch (...) {
            eol = -1;
            pa_operation_cancel(w->outputs_op);
        }
        w->part_done(w->outputs_op, eol > 0);
    }
};

namespace {

class PulseRecorderWatch final : public RecorderWatch {
public:
    PulseRecorderWatch(std::shared_ptr<PulseSession> session, PulseRecorders& recorders,
                       std::unique_ptr<PulseRecorders::Watch> watch)
        : m_session(std::move(session)), m_recorders(recorders), m_watch(std::move(watch)) {}

    ~PulseRecorderWatch() override {
        PulseSession::Lock lock(*m_session);
        drop_operation(m_watch->sources_op);
        drop_operation(m_watch->outputs_op);
        m_recorders.forget(m_watch.get());
    }

    bool recorded() const override { return m_watch->recorded.load(); }

private:
    std::shared_ptr<PulseSession> m_session;
    // Held by the session's event handlers, so it lives as long as the session.
    PulseRecorders& m_recorders;
    std::unique_ptr<PulseRecorders::Watch> m_watch;
};

}  // namespace

std::unique_ptr<RecorderWatch> PulseRecorders::watch(std::shared_ptr<PulseSession> session,
                                                     std::uint32_t monitor,
                                                     std::function<void()> changed) {
    auto w = std::make_unique<Watch>();
    w->session = session.get();
    w->monitor = monitor;
    w->changed = std::move(changed);
    m_watches.push_back(w.get());
    w->scan();
    return std::make_unique<PulseRecorderWatch>(std::move(session), *this, std::move(w));
}

void PulseRecorders::source_output_changed() {
    for (Watch* w : m_watches) w->scan();
}

void PulseRecorders::connection_lost() {
    for (Watch* w : m_watches) {
        drop_operation(w->sources_op);
        drop_operation(w->outputs_op);
        w->stale = true;
        w->set(true);
    }
}

void PulseRecorders::forget(Watch* watch) {
    m_watches.erase(std::remove(m_watches.begin(), m_watches.end(), watch), m_watches.end());
}

}  // namespace fw
