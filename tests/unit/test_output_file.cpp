// Outputs: what each kind leaves when it is committed and when it is not,
// and which inputs of the run an output may replace.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host/files.hpp"
#include "host/output_file.hpp"
#include "host/run_files.hpp"
#include "unit_helpers.hpp"

using namespace kivo;
using namespace kivo_test;

namespace {

// Sorted because a directory iterator gives its entries in no fixed order. Hidden names are listed
// too, so a temporary file left behind shows up whatever it is called.
std::vector<std::string> entries(const scratch_dir& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Stops after the write: nothing is placed or committed here, so the caller decides which stage
// the output reaches before it is destroyed.
void write_text(output_file& out, const std::string& text)
{
    out.open();
    write_all(out.fd(), text.data(), text.size(), out.path());
}

// Uses lstat, so the number belongs to the name itself and a symbolic link would not be followed.
// Two names with equal numbers in one scratch directory are hard links to one file.
ino_t inode(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_ino;
}

}  // namespace

TEST(OutputFile, WhatEachStageLeaves)
{
    // (kind, stage reached) -> the entries of the directory afterwards.
    enum class stage { written, placed, committed };
    // file_left tells whether "out" exists once the output_file has been destroyed, not while it
    // is still alive.
    struct row {
        output_kind kind;
        stage reached;
        bool file_left;
    } rows[] = {
        {output_kind::new_file, stage::written, false},  {output_kind::new_file, stage::placed, false},
        {output_kind::new_file, stage::committed, true}, {output_kind::replace, stage::written, false},
        {output_kind::replace, stage::committed, true},
    };
    for (const row& r : rows) {
        scratch_dir dir;
        std::string path = dir / "out";
        {
            // The inner scope matters: the directory is examined only after the destructor has
            // run, which is where an uncommitted output is cleaned up.
            output_file out(path.c_str(), r.kind, 0600);
            write_text(out, "new content\n");
            // The stages add up: a committed row calls place() and then commit(), a placed row
            // calls place() alone, and a written row calls neither.
            if (r.reached != stage::written)
                out.place();
            if (r.reached == stage::committed)
                out.commit();
        }
        // No temporary file is ever left; a new file stays only committed.
        EXPECT_EQ(entries(dir), r.file_left ? std::vector<std::string>{"out"} : std::vector<std::string>{});
        if (r.file_left) {
            EXPECT_EQ(read_file(path), "new content\n");
        }
    }
}

TEST(OutputFile, AWithdrawnFileIsRemovedOnlyWhileTheNameIsStillIts)
{
    scratch_dir dir;
    std::string path = dir / "key";
    {
        output_file out(path.c_str(), output_kind::new_file, 0600);
        write_text(out, "secret\n");
        // Placed but not committed, so the destructor at the end of this scope would normally take
        // the name away again.
        out.place();
        // Somebody else's file takes the name meanwhile: it is not removed.
        write_file(dir / "other", "somebody else's\n");
        // Rename swaps the file behind the name in one step and uses up "other", which is why
        // "key" is the only entry expected at the end.
        ASSERT_EQ(::rename((dir / "other").c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(read_file(path), "somebody else's\n");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"key"});
}

TEST(OutputFile, InputReplacedWholeOrNotAtAll)
{
    for (bool committed : {false, true}) {
        scratch_dir dir;
        std::string path = dir / "msg", link = dir / "msg.link";
        write_file(path, "plaintext\n");
        // Set-group-ID on top of 0640, so the mode check at the end can tell copied permission
        // bits from a copied special bit.
        ASSERT_EQ(::chmod(path.c_str(), 02640), 0);
        // Input and output are one file under two names, so comparing paths would not reveal that
        // the output replaces its own input.
        ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
        ino_t before = inode(path);
        {
            output_file out(link.c_str(), output_kind::replace);
            heap_buffer input = read_all(path.c_str(), secrecy::secret);
            write_text(out, "container\n");
            if (committed)
                out.commit();
        }
        EXPECT_EQ(entries(dir), (std::vector<std::string>{"msg", "msg.link"}));
        EXPECT_EQ(read_file(path), "plaintext\n");  // the other name keeps the old content
        EXPECT_EQ(read_file(link), committed ? "container\n" : "plaintext\n");
        // A commit gives the name a new file instead of rewriting the old one in place, so the
        // inode number changes exactly when committed is true.
        EXPECT_EQ(inode(link) != before, committed);
        struct stat st;
        ASSERT_EQ(::stat(link.c_str(), &st), 0);
        // The permission bits are carried over, set-group-ID is not.
        EXPECT_EQ(st.st_mode & 07777, committed ? 0640u : 02640u);
    }
}

TEST(OutputFile, WhichInputsAnOutputMayReplace)
{
    // The refusal comes as the input is read, whichever was named first.
    struct row {
        output_kind kind;
        input_role role;
        bool refused;
    } rows[] = {
        {output_kind::replace, input_role::data, false},
        {output_kind::replace, input_role::key, true},
        {output_kind::separate, input_role::data, true},
        {output_kind::separate, input_role::key, true},
    };
    for (const row& r : rows) {
        // Both orders share one expected report, so the outcome must not depend on which of the
        // two the run meets first.
        for (bool output_first : {true, false}) {
            // The record of the run's files outlasts the objects: with the input first, read_all
            // has already returned when the output is made. It is cleared so that no round sees
            // the files of the one before.
            detail::reset_run_files();
            scratch_dir dir;
            std::string input = dir / "in", output = dir / "out";
            write_file(input, "input\n");
            ASSERT_EQ(::link(input.c_str(), output.c_str()), 0);
            std::string outcome = failure_of([&] {
                if (output_first) {
                    output_file out(output.c_str(), r.kind);
                    read_all(input.c_str(), secrecy::none, r.role);
                } else {
                    read_all(input.c_str(), secrecy::none, r.role);
                    output_file out(output.c_str(), r.kind);
                }
            });
            EXPECT_EQ(outcome, r.refused ? "kivo: output " + output + " is the same file as input " + input + "\n"
                                         : "(no failure)");
            // Holds for the permitted row as well, since the output is never opened, written or
            // committed here.
            EXPECT_EQ(read_file(output), "input\n");
        }
    }
}

TEST(OutputFile, ATemporaryFileIsTheOwnersAloneUntilItIsPutInPlace)
{
    // Under an umask that takes nothing away: the 0600 is the temporary
    // file's own. Then the output takes its bits: a new file's 0666 less the
    // umask, the bits of the file it replaces.
    mode_t saved = ::umask(0);
    struct row {
        const char* name;
        output_kind kind;
        // A plain int, so that -1 can stand beside real modes; it is cast to mode_t only after the
        // check for 0 or more.
        int old_mode;  // -1: no file there before
        bool input;
        mode_t final_mode;
    } rows[] = {
        {"new output", output_kind::replace, -1, false, 0666},
        {"new signature", output_kind::separate, -1, false, 0666},
        {"over another file", output_kind::replace, 0640, false, 0640},
        {"over the input", output_kind::replace, 0644, true, 0644},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        detail::reset_run_files();
        scratch_dir dir;
        std::string path = dir / "out";
        if (r.old_mode >= 0) {
            write_file(path, "old\n");
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(r.old_mode)), 0);
        }
        output_file out(path.c_str(), r.kind);
        heap_buffer input;
        if (r.input)
            input = read_all(path.c_str(), secrecy::secret);
        write_text(out, "new content\n");
        struct stat st;
        // Asks through the descriptor, because until the commit the path still names the old file,
        // or nothing at all.
        ASSERT_EQ(::fstat(out.fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // With an old file, its inode is compared with that of the file being written. Without one
        // there is nothing to look up, and 0 stands in as a number no real file has.
        EXPECT_NE(st.st_ino, r.old_mode >= 0 ? inode(path) : 0);  // written aside
        // Commits without a place() before it, so commit() alone must bring the content under its
        // final name.
        out.commit();
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type: a regular file's 0100640 becomes 0640, which can be
        // compared with the table.
        EXPECT_EQ(st.st_mode & 07777, r.final_mode);
        EXPECT_EQ(read_file(path), "new content\n");
        EXPECT_EQ(entries(dir), std::vector<std::string>{"out"});
    }
    ::umask(saved);
}
