// A disk that a power cut can take back to what was forced onto it: a table
// of the retain store's file calls that passes every call to the real files
// while it keeps, per file, the bytes that the last sync forced and, for the
// directory, the names that the last directory sync forced plus the creates,
// renames and removes made since, in order.
//
// After the cut (the nth call from arming; from then on no call has an
// effect) the files are replaced by what the disk could hold after a
// power cut: a random prefix of the unforced directory changes took effect,
// and each file written since its last sync holds its forced bytes, all of
// its new bytes, or the new bytes up to a random point followed by the old.
// A sync forces the file in the model only: the model is the disk.
//
// Only the store's files ("retain_buffer_file" and the names that begin
// with it) are modelled; a directory among them is left alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "korvel1.h"
#include "retain/retain_harness.h"
#include "retain/retain_store.h"

namespace korvel1::test {

class PowerCutDisk {
  public:
    // Routes the store through the model; the files present now count as forced.
    static void install() {
        State &s = state();
        s = State{};
        for (const std::string &name : retain_files_present()) {
            if (!std::filesystem::is_regular_file(name)) continue;
            const int inode = s.next_inode++;
            s.inodes[inode] = Inode{read_file(name), false, {}};
            s.names[name] = inode;
        }
        s.forced_names = s.names;
        korvel1::retain::testing::set_file_ops(&table());
    }
    static void uninstall() { korvel1::retain::testing::set_file_ops(nullptr); }

    // The power goes at the nth call from now that could change the disk.
    static void cut_at(uint64_t nth) { state().calls_left = nth; }
    static bool cut_happened() { return state().dead; }

    // Replaces the files with what the disk holds after a cut now.
    static void apply_cut(std::mt19937 &random) {
        State &s = state();
        std::map<std::string, int> names = s.forced_names;
        std::uniform_int_distribution<size_t> prefix(0, s.pending.size());
        const size_t applied = prefix(random);
        for (size_t i = 0; i < applied; ++i)
            s.pending[i].apply(names);
        std::map<std::string, Bytes> contents;
        for (const auto &[name, inode] : names)
            contents[name] = content_after_cut(inode, random);
        for (const std::string &name : retain_files_present())
            if (std::filesystem::is_regular_file(name)) std::filesystem::remove(name);
        for (const auto &[name, bytes] : contents)
            write_file(name, bytes);
    }

  private:
    struct Inode {
        Bytes forced;
        bool written = false; // changed since its last sync
        Bytes unnamed;        // its bytes when it lost its last live name
    };
    struct DirectoryChange {
        enum Kind { Create, Rename, Remove } kind;
        std::string name, to;
        int inode;
        void apply(std::map<std::string, int> &names) const {
            if (kind == Create) {
                names[name] = inode;
            } else if (kind == Rename) {
                auto found = names.find(name);
                if (found == names.end()) return;
                names[to] = found->second;
                names.erase(name);
            } else {
                names.erase(name);
            }
        }
    };
    struct State {
        std::map<int, Inode> inodes;
        std::map<std::string, int> names;        // as the directory is now
        std::map<std::string, int> forced_names; // as the last directory sync left it
        std::vector<DirectoryChange> pending;    // since then, in order
        std::map<FILE *, int> streams;
        int next_inode = 1;
        uint64_t calls_left = UINT64_MAX;
        bool dead = false;
    };
    static State &state() {
        static State instance;
        return instance;
    }
    static const korvel1::retain::FileOps &real() { return korvel1::retain::standard_file_ops(); }

    static bool modelled(const char *path) {
        return std::string(path).rfind(rb_file, 0) == 0 && !std::filesystem::is_directory(path);
    }

    // Counts a call that could change the disk; false once the power is gone.
    static bool powered() {
        State &s = state();
        if (s.dead) return false;
        if (s.calls_left != UINT64_MAX && --s.calls_left == 0) s.dead = true;
        return !s.dead;
    }

    static Bytes live_content(int inode) {
        for (const auto &[name, id] : state().names)
            if (id == inode) return read_file(name);
        return state().inodes[inode].unnamed;
    }

    // Before a name goes: its inode's bytes, should no other name keep them.
    static void keep_bytes_of(const std::string &name) {
        State &s = state();
        auto found = s.names.find(name);
        if (found == s.names.end()) return;
        s.inodes[found->second].unnamed = read_file(name);
    }

    static Bytes content_after_cut(int inode, std::mt19937 &random) {
        const Inode &node = state().inodes[inode];
        if (!node.written) return node.forced;
        Bytes now = live_content(inode);
        switch (std::uniform_int_distribution<int>(0, 2)(random)) {
        case 0:
            return node.forced;
        case 1:
            return now;
        default: {
            const size_t longest = std::max(now.size(), node.forced.size());
            const size_t point = std::uniform_int_distribution<size_t>(0, longest)(random);
            Bytes torn(now.begin(), now.begin() + static_cast<long>(std::min(point, now.size())));
            if (point < node.forced.size())
                torn.insert(torn.end(), node.forced.begin() + static_cast<long>(point),
                            node.forced.end());
            return torn;
        }
        }
    }

    static FILE *open(const char *path, const char *mode) {
        const bool writing = std::string(mode).find('w') != std::string::npos;
        if (!writing) return real().open(path, mode);
        if (!powered()) return nullptr;
        FILE *stream = real().open(path, mode);
        if (stream == nullptr || !modelled(path)) return stream;
        State &s = state();
        auto found = s.names.find(path);
        int inode;
        if (found != s.names.end()) {
            inode = found->second; // emptied in place
        } else {
            inode = s.next_inode++;
            s.inodes[inode] = Inode{};
            s.names[path] = inode;
            s.pending.push_back({DirectoryChange::Create, path, "", inode});
        }
        s.inodes[inode].written = true;
        s.streams[stream] = inode;
        return stream;
    }
    static size_t read(void *data, size_t size, size_t count, FILE *stream) {
        return real().read(data, size, count, stream);
    }
    static size_t write(const void *data, size_t size, size_t count, FILE *stream) {
        if (!powered()) return 0;
        auto found = state().streams.find(stream);
        if (found != state().streams.end()) state().inodes[found->second].written = true;
        return real().write(data, size, count, stream);
    }
    static int seek(FILE *stream, long offset, int origin) {
        return real().seek(stream, offset, origin);
    }
    static void rewind(FILE *stream) { real().rewind(stream); }
    static int flush(FILE *stream) {
        if (!powered()) return EOF;
        return real().flush(stream);
    }
    static int close(FILE *stream) {
        const bool alive = powered();
        state().streams.erase(stream);
        const int result = real().close(stream);
        return alive ? result : EOF;
    }
    static int rename(const char *from, const char *to) {
        if (!powered()) return -1;
        const bool tracked = modelled(from) && modelled(to);
        if (tracked) keep_bytes_of(to);
        const int result = real().rename(from, to);
        if (result != 0 || !tracked) return result;
        State &s = state();
        auto found = s.names.find(from);
        if (found != s.names.end()) {
            s.names[to] = found->second;
            s.names.erase(found);
            s.pending.push_back({DirectoryChange::Rename, from, to, 0});
        }
        return result;
    }
    static int remove(const char *path) {
        if (!powered()) return -1;
        const bool tracked = modelled(path);
        if (tracked) keep_bytes_of(path);
        const int result = real().remove(path);
        if (result == 0 && tracked && state().names.erase(path) > 0)
            state().pending.push_back({DirectoryChange::Remove, path, "", 0});
        return result;
    }
    static int error(FILE *stream) { return real().error(stream); }
    static void *allocate(size_t size) { return real().allocate(size); }
    static void release(void *block) { real().release(block); }

    // What the stream's file holds now becomes its forced content.
    static int sync(FILE *stream) {
        if (!powered() || std::fflush(stream) != 0) return -1;
        auto found = state().streams.find(stream);
        if (found == state().streams.end()) return 0;
        const long end = std::ftell(stream);
        Bytes bytes(static_cast<size_t>(end > 0 ? end : 0));
        std::fseek(stream, 0, SEEK_SET);
        const size_t got = std::fread(bytes.data(), 1, bytes.size(), stream);
        std::fseek(stream, end, SEEK_SET);
        bytes.resize(got);
        Inode &inode = state().inodes[found->second];
        inode.forced = bytes;
        inode.written = false;
        return 0;
    }
    static int sync_directory(const char *) {
        if (!powered()) return -1;
        state().forced_names = state().names;
        state().pending.clear();
        return 0;
    }

    static const korvel1::retain::FileOps &table() {
        static const korvel1::retain::FileOps ops{open,     read,    write,  seek,          rewind,
                                                  flush,    close,   rename, remove,        error,
                                                  allocate, release, sync,   sync_directory};
        return ops;
    }
};

} // namespace korvel1::test
