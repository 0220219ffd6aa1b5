// Writing of packages in the stored layout: tar archives built in memory, gzip packing and the
// outer package (a tar of "package.tgz" then "digest"). Used by the payload tool, by tests that
// need ordinary, odd or hostile packages, and by benchmarks. Output is deterministic: fixed
// time, owner root. Errors throw std::runtime_error; plain functions, callable from any thread.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "package/gzipfile.h"
#include "platform/Stream.h"

namespace kviron::tools {

// One member of a tar archive to write.
struct TarMember {
    enum class Kind { File, Directory, Symlink, Hardlink, CharDevice, Fifo };

    // The factories below fill this struct by position, so the order of these fields has to match
    // their braces: kind, name, bytes, target, mode.
    Kind kind = Kind::File;
    std::string name;
    std::vector<std::uint8_t> bytes;  // content of a File
    std::string target;               // what a Symlink or Hardlink points to
    int mode = 0644;

    static TarMember File(std::string name, std::vector<std::uint8_t> bytes, int mode = 0644) {
        return {Kind::File, std::move(name), std::move(bytes), {}, mode};
    }
    // Text is copied byte for byte, with no terminating zero added: "OK" gives a member of 2
    // bytes.
    static TarMember File(std::string name, std::string_view text, int mode = 0644) {
        return File(std::move(name), std::vector<std::uint8_t>(text.begin(), text.end()), mode);
    }
    static TarMember Directory(std::string name) {
        return {Kind::Directory, std::move(name), {}, {}, 0755};
    }
    static TarMember Symlink(std::string name, std::string target) {
        return {Kind::Symlink, std::move(name), {}, std::move(target), 0777};
    }
    static TarMember Hardlink(std::string name, std::string target) {
        return {Kind::Hardlink, std::move(name), {}, std::move(target), 0644};
    }
    // Meant for the kinds that carry neither content nor a target, CharDevice and Fifo. The kind
    // is passed on as given, not checked.
    static TarMember Special(Kind kind, std::string name) {
        return {kind, std::move(name), {}, {}, 0644};
    }
};

namespace detail {

constexpr std::int64_t kFixedTime = 1767225600;  // 2026-01-01 00:00:00 UTC

struct WriteArchiveFree {
    // Freeing also closes an archive that is still open, and closing can call the write callback
    // once more.
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The libarchive write callback: `client` is the vector that MakeTar passed to archive_write_open.
// Returning the full size tells libarchive that nothing is left over from this block.
inline la_ssize_t AppendToVector(archive*, void* client, const void* data, size_t size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(client);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return static_cast<la_ssize_t>(size);
}

// Anything but ARCHIVE_OK throws, warnings included, so an archive that libarchive wrote only with
// reservations is never returned. The error text may be null when libarchive recorded none.
inline void Check(archive* a, int result) {
    if (result != ARCHIVE_OK) {
        const char* text = archive_error_string(a);
        throw std::runtime_error(std::string("tar: ") + (text != nullptr ? text : "error"));
    }
}

inline void SetKind(archive_entry* entry, const TarMember& member) {
    switch (member.kind) {
        case TarMember::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // Tar puts the size in the header, ahead of the content, so it must be set before
            // MakeTar writes the header.
            archive_entry_set_size(entry, static_cast<la_int64_t>(member.bytes.size()));
            break;
        case TarMember::Kind::Directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case TarMember::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, member.target.c_str());
            break;
        case TarMember::Kind::Hardlink:
            // libarchive has no file type for hard links: the entry is a regular file, and the
            // link target is what makes it a link. No size is set because it carries no content of
            // its own.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, member.target.c_str());
            break;
        case TarMember::Kind::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdevmajor(entry, 1);
            archive_entry_set_rdevminor(entry, 3);
            break;
        case TarMember::Kind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
    }
}

}  // namespace detail

// A GNU-format tar archive of the members, in order.
inline std::vector<std::uint8_t> MakeTar(std::span<const TarMember> members) {
    // Declared before the archive handle, so it is destroyed after it. If a member throws, freeing
    // the handle may still append to this vector.
    std::vector<std::uint8_t> out;
    const std::unique_ptr<archive, detail::WriteArchiveFree> a(archive_write_new());
    detail::Check(a.get(), archive_write_set_format_gnutar(a.get()));
    detail::Check(a.get(),
                  archive_write_open(a.get(), &out, nullptr, detail::AppendToVector, nullptr));
    for (const TarMember& member : members) {
        const std::unique_ptr<archive_entry, detail::EntryFree> entry(archive_entry_new());
        // The name is stored without any check here, so callers can build packages with unusual
        // paths.
        archive_entry_set_pathname(entry.get(), member.name.c_str());
        // Sets the permission bits only; the file type comes from SetKind, and neither call
        // overwrites the other.
        archive_entry_set_perm(entry.get(), static_cast<mode_t>(member.mode));
        archive_entry_set_mtime(entry.get(), detail::kFixedTime, 0);
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        archive_entry_set_uname(entry.get(), "root");
        archive_entry_set_gname(entry.get(), "root");
        detail::SetKind(entry.get(), member);
        detail::Check(a.get(), archive_write_header(a.get(), entry.get()));
        if (!member.bytes.empty()) {
            // libarchive takes no more bytes than the header announced and returns a count, or a
            // negative value on failure. Anything but the full length is therefore an error.
            const la_ssize_t written =
                archive_write_data(a.get(), member.bytes.data(), member.bytes.size());
            if (written != static_cast<la_ssize_t>(member.bytes.size())) {
                // The count is not a status code, so a fatal status is passed to make Check throw
                // with libarchive's message.
                detail::Check(a.get(), ARCHIVE_FATAL);
            }
        }
    }
    // Closing writes the end-of-archive marker and flushes what libarchive still buffers; before
    // this call `out` may be incomplete.
    detail::Check(a.get(), archive_write_close(a.get()));
    return out;
}

inline std::vector<std::uint8_t> MakeTar(std::initializer_list<TarMember> members) {
    // The list's backing array lives until the caller's full expression ends, so the span stays
    // valid for the whole call.
    return MakeTar(std::span<const TarMember>(members.begin(), members.size()));
}

// One gzip member of `bytes` whose original-name field holds `storedName`.
inline std::vector<std::uint8_t> GzipBytes(std::span<const std::uint8_t> bytes,
                                           std::string_view storedName) {
    ReadOnlyMemoryStream source(bytes);
    MemoryStream target;
    GzipStream(source, target, storedName);
    const std::span<const std::uint8_t> packed = target.Bytes();
    // Copied because the span refers to the local stream, which goes away on return.
    return std::vector<std::uint8_t>(packed.begin(), packed.end());
}

// The outer package: a tar of `packageTgz` under `memberName`, then "digest" holding `digest`.
inline std::vector<std::uint8_t> MakePackage(std::span<const std::uint8_t> packageTgz,
                                             std::span<const std::uint8_t> digest,
                                             std::string memberName = "package.tgz") {
    // The braced iterator pairs select the vector overload of File, so both contents are copied as
    // raw bytes. The order of the two members is the order in the tar.
    return MakeTar({
        TarMember::File(std::move(memberName), {packageTgz.begin(), packageTgz.end()}),
        TarMember::File("digest", {digest.begin(), digest.end()}),
    });
}

}  // namespace kviron::tools
