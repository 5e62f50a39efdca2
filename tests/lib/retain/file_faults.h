// A table of the retain store's file calls that fails on purpose: the nth
// call of one kind from arming fails, once or from then on. Failures do the
// worst the C library allows: a failed write stores half of its bytes, a
// failed close loses the second half of the file, a failed read leaves the
// stream's error indicator set. Failed calls set errno to EIO.
// A death at the nth call does that call's worst and then lets no later
// call have any effect, as when the process dies there; revive ends it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "retain/retain_store.h"

namespace korvel1::test {

enum class FileCall {
    Open,
    Read,
    Write,
    Seek,
    Flush,
    Close,
    Rename,
    Remove,
    Allocate,
    Sync,
    SyncDirectory
};
inline constexpr int kFileCallKinds = 11;

inline const char *file_call_name(FileCall call) {
    static const char *const names[kFileCallKinds] = {
        "open",   "read",   "write",    "seek", "flush",         "close",
        "rename", "remove", "allocate", "sync", "sync directory"};
    return names[static_cast<int>(call)];
}

class FileFaults {
  public:
    // Routes the store through this table, with nothing armed and counts at 0.
    static void install() {
        disarm();
        reset_counts();
        korvel1::retain::testing::set_file_ops(&table());
    }
    static void uninstall() {
        korvel1::retain::testing::set_file_ops(nullptr);
        disarm();
    }
    // The nth call of this kind from now fails; with persistent, every later one too.
    static void arm(FileCall call, uint32_t nth, bool persistent) {
        state().armed = true;
        state().call = call;
        state().remaining = nth;
        state().persistent = persistent;
    }
    // The nth call of this kind from now is the process' last.
    static void arm_death(FileCall call, uint32_t nth) {
        arm(call, nth, false);
        state().dying = true;
    }
    // Stops failing and forgets the error indicators set on purpose.
    static void disarm() {
        state().armed = false;
        state().dying = false;
        state().dead = false;
        state().failed_streams.clear();
    }
    static void revive() { disarm(); }
    static uint32_t calls(FileCall call) { return state().counts[static_cast<int>(call)]; }
    static void reset_counts() {
        for (uint32_t &count : state().counts)
            count = 0;
    }

  private:
    struct State {
        bool armed = false;
        FileCall call = FileCall::Open;
        uint32_t remaining = 0;
        bool persistent = false;
        bool dying = false; // the armed call is a death
        bool dead = false;  // from then on nothing has an effect
        uint32_t counts[kFileCallKinds] = {};
        std::map<FILE *, std::string> paths;   // open streams, for a close that loses data
        std::map<FILE *, bool> failed_streams; // streams whose read failed on purpose
    };
    static State &state() {
        static State instance;
        return instance;
    }
    static const korvel1::retain::FileOps &real() { return korvel1::retain::standard_file_ops(); }

    // Counts the call and answers whether it must fail.
    static bool fails(FileCall call) {
        State &s = state();
        ++s.counts[static_cast<int>(call)];
        if (s.dead) {
            errno = EIO;
            return true;
        }
        if (!s.armed || s.call != call) return false;
        if (s.remaining > 1) {
            --s.remaining;
            return false;
        }
        if (!s.persistent) s.armed = false;
        if (s.dying) {
            s.dying = false;
            s.dead = true; // this call still does its worst
        }
        errno = EIO;
        return true;
    }
    // The failing call does its worst only while the process lives.
    static bool failing_with_effect(FileCall call) {
        const bool was_dead = state().dead;
        return fails(call) && !was_dead;
    }
    static bool is_dead() { return state().dead; }

    static FILE *open(const char *path, const char *mode) {
        if (fails(FileCall::Open)) return nullptr;
        FILE *stream = real().open(path, mode);
        if (stream != nullptr) state().paths[stream] = path;
        return stream;
    }
    static size_t read(void *data, size_t size, size_t count, FILE *stream) {
        if (fails(FileCall::Read)) {
            state().failed_streams[stream] = true;
            return 0;
        }
        return real().read(data, size, count, stream);
    }
    static size_t write(const void *data, size_t size, size_t count, FILE *stream) {
        const bool dead = is_dead();
        if (failing_with_effect(FileCall::Write)) {
            real().write(data, 1, size * count / 2, stream);
            if (is_dead()) real().flush(stream); // what reached the system before the end
            return 0;
        }
        if (dead) return 0;
        return real().write(data, size, count, stream);
    }
    static int seek(FILE *stream, long offset, int origin) {
        if (fails(FileCall::Seek)) return -1;
        return real().seek(stream, offset, origin);
    }
    static void rewind(FILE *stream) {
        state().failed_streams.erase(stream); // rewind clears the error indicator
        real().rewind(stream);
    }
    static int flush(FILE *stream) {
        if (fails(FileCall::Flush)) return EOF;
        return real().flush(stream);
    }
    static int close(FILE *stream) {
        const std::string path = state().paths[stream];
        state().paths.erase(stream);
        state().failed_streams.erase(stream);
        const bool dead = is_dead();
        const bool failing = failing_with_effect(FileCall::Close);
        const int result = real().close(stream);
        if (dead) return EOF;
        if (!failing) return result;
        std::error_code ignored;
        const auto size = std::filesystem::file_size(path, ignored);
        if (!ignored) std::filesystem::resize_file(path, size / 2, ignored);
        return EOF;
    }
    static int rename(const char *from, const char *to) {
        if (fails(FileCall::Rename)) return -1;
        return real().rename(from, to);
    }
    static int remove(const char *path) {
        if (fails(FileCall::Remove)) return -1;
        return real().remove(path);
    }
    static int sync(FILE *stream) {
        if (fails(FileCall::Sync)) return -1;
        return real().sync(stream);
    }
    static int sync_directory(const char *path) {
        if (fails(FileCall::SyncDirectory)) return -1;
        return real().sync_directory(path);
    }
    static int error(FILE *stream) {
        if (state().failed_streams.count(stream) != 0) return 1;
        return real().error(stream);
    }
    static void *allocate(size_t size) {
        if (fails(FileCall::Allocate)) return nullptr;
        return real().allocate(size);
    }
    static void release(void *block) { real().release(block); }

    static const korvel1::retain::FileOps &table() {
        static const korvel1::retain::FileOps ops{open,     read,    write,  seek,          rewind,
                                                  flush,    close,   rename, remove,        error,
                                                  allocate, release, sync,   sync_directory};
        return ops;
    }
};

} // namespace korvel1::test
