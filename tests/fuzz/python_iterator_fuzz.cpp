// PythonIterator with results of any length and content, for code texts of
// any length byte (a host may force any byte into SCRIPT). Each code text
// handed out must be NUL-terminated without reading or writing past the
// requesting block, and each result must reach the block's ANSWER as its
// first 126 characters at most.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "korvel1.h"
#include "platform/platform.h"

namespace {

namespace plat = korvel1::platform;

// A result text as the host's interpreter hands it over: NUL-terminated,
// in a heap block of exactly its size.
std::unique_ptr<char[]> result_from(korvel1::fuzz::Input &in, size_t *length) {
    const uint8_t shape = in.byte();
    size_t size = shape % 4 == 0 ? 120 + shape % 16 : in.u16() % 600;
    std::vector<uint8_t> text = in.bytes(size);
    text.resize(size, 'x');
    for (uint8_t &c : text)
        c = c == 0 ? '0' : c;
    auto result = std::make_unique<char[]>(size + 1);
    if (size != 0) std::memcpy(result.get(), text.data(), size);
    result[size] = '\0';
    *length = size;
    return result;
}

void requesting(PYTHON_EVAL &block, korvel1::fuzz::Input &in) {
    PYTHON_EVAL_init__(&block, 0);
    in.fill(&block.SCRIPT.value, sizeof block.SCRIPT.value); // any length byte
    block.REQ.value = 1;
}

// One cycle in which the PLC thread gets the Python lock.
void locked_cycle(PYTHON_EVAL &first, PYTHON_EVAL &second) {
    if (__retrieve_py_ext() != 1) std::abort();
    PYTHON_EVAL_body__(&first);
    PYTHON_EVAL_body__(&second);
    __publish_py_ext();
}

// The code handed out is the block's script: its characters, at most 126.
void check_code(const char *code, const PYTHON_EVAL &block) {
    if (code == nullptr) std::abort();
    const size_t length = std::strlen(code);
    const size_t want = block.SCRIPT.value.len > 126 ? 126 : block.SCRIPT.value.len;
    if (length > want) std::abort();
    if (std::memcmp(code, block.SCRIPT.value.body, length) != 0) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    python_sem = plat::semaphore_create(1, 1);
    python_wait_sem = plat::semaphore_create(0, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    korvel1::fuzz::Input in(data, size);
    // Heap blocks of exactly a record each, so that nothing beyond is touched.
    auto first = std::make_unique<PYTHON_EVAL>();
    auto second = std::make_unique<PYTHON_EVAL>();
    __init_py_ext(0, nullptr);
    requesting(*first, in);
    requesting(*second, in);
    locked_cycle(*first, *second);

    void *identity = nullptr;
    size_t ignored = 0;
    const std::unique_ptr<char[]> early = result_from(in, &ignored);
    // A result with nothing being evaluated is dropped.
    const char *code = PythonIterator((in.byte() & 1) != 0 ? early.get() : nullptr, &identity);
    check_code(code, *first);
    if (identity != first.get()) std::abort();

    size_t length = 0;
    const std::unique_ptr<char[]> result = result_from(in, &length);
    code = PythonIterator(result.get(), &identity);
    check_code(code, *second);
    if (identity != second.get()) std::abort();

    __cleanup_py_ext();
    if (PythonIterator(result.get(), &identity) != nullptr) std::abort();
    plat::wait_for(python_wait_sem, 0); // whatever signal is left

    // The first block collects its result in the next locked cycle.
    __init_py_ext(0, nullptr);
    locked_cycle(*first, *second);
    const size_t delivered = length > 126 ? 126 : length;
    const IEC_STRING &answer = first->ANSWER.value;
    if (first->DONE.value != 1 || answer.len != delivered) std::abort();
    if (std::memcmp(answer.body, result.get(), delivered) != 0) std::abort();
    __init_py_ext(0, nullptr);
    return 0;
}
