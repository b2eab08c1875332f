#include "host/run_files.hpp"

#include <array>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/failure.hpp"
#include "host/files.hpp"

namespace kivo {

namespace {

// A run reads at most five files (a message or container, a signature, a
// public key or the keyring, a secret key) and writes at most two; the
// tables have room to spare.
struct input_entry {
    run_input id;
    std::string path;
};

struct output_entry {
    const char* path;  // the caller's, alive while the output is named
    output_policy policy;
    bool exists;
    dev_t dev;
    ino_t ino;
};

struct run_files {
    std::array<input_entry, 8> inputs;
    size_t input_count = 0;
    std::array<output_entry, 2> outputs;
    size_t output_count = 0;
};

run_files files;  // the files of this run

bool output_status(const char* path, struct stat& st)
{
    // A final symbolic link is never opened as an output, so the output is
    // the entry itself; standard output is what descriptor 1 is.
    int out = standard_stream(path, O_WRONLY);
    int r = out >= 0 ? ::fstat(out, &st) : ::lstat(path, &st);
    return r == 0 && S_ISREG(st.st_mode);
}

// The one refusal of an output that would destroy an input. Standard
// output is written where it stands, never aside: over any input of the
// run it would write the output over what is being read.
void check(const char* output, output_policy policy, const run_input& input)
{
    if (input.role == input_role::key || policy == output_policy::never_an_input || standard_stream(output, O_WRONLY) >= 0)
        fail(KIVO_E_REFUSED, "output %s is the same file as input %s", output, input.path);
}

}  // namespace

bool same_file(dev_t dev, ino_t ino, const struct stat& st)
{
    return dev == st.st_dev && ino == st.st_ino;
}

void note_input(const struct stat& st, const char* path, input_role role)
{
    if (!S_ISREG(st.st_mode) || files.input_count == files.inputs.size())
        return;
    input_entry& entry = files.inputs[files.input_count];
    entry.path = path;
    entry.id = run_input{st.st_dev, st.st_ino, role, entry.path.c_str()};
    ++files.input_count;
    for (size_t i = 0; i < files.output_count; ++i) {
        const output_entry& out = files.outputs[i];
        if (out.exists && same_file(out.dev, out.ino, st))
            check(out.path, out.policy, entry.id);
    }
}

const run_input* input_replaced_by(const struct stat& st, const char* output, output_policy policy)
{
    const run_input* replaced = nullptr;
    for (size_t i = 0; i < files.input_count; ++i) {
        const run_input& input = files.inputs[i].id;
        if (same_file(input.dev, input.ino, st)) {
            check(output, policy, input);
            replaced = &input;
        }
    }
    return replaced;
}

bool is_run_input(const struct stat& st)
{
    for (size_t i = 0; i < files.input_count; ++i) {
        const run_input& input = files.inputs[i].id;
        if (same_file(input.dev, input.ino, st))
            return true;
    }
    return false;
}

void note_output(const char* path, output_policy policy)
{
    struct stat st{};
    bool exists = output_status(path, st);
    if (exists)
        input_replaced_by(st, path, policy);  // refuses before the output is named
    if (files.output_count < files.outputs.size())
        files.outputs[files.output_count++] = output_entry{path, policy, exists, st.st_dev, st.st_ino};
}

void forget_output(const char* path)
{
    for (size_t i = 0; i < files.output_count; ++i) {
        if (files.outputs[i].path == path) {
            files.outputs[i] = files.outputs[--files.output_count];
            return;
        }
    }
}

namespace detail {

void reset_run_files() { files = run_files{}; }

}  // namespace detail

}  // namespace kivo
