// "book.json" as found in the settings folder.
#include <cstddef>
#include <cstdint>

#include "book/addressbook.h"
#include "file_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tazu::fuzz::writeInput("book.json", data, size);
  auto b = tazu::book::Book::Open(tazu::fuzz::scratchDir());
  if (b) {
    (void)(*b)->Entries();
    auto recent = (*b)->Recent();
    // What loads is written back as the program would, and loads alike.
    if (!(*b)->Remove("not an id")) __builtin_trap();
    auto again = tazu::book::Book::Open(tazu::fuzz::scratchDir());
    if (!again || (*again)->Recent() != recent) __builtin_trap();
  }
  return 0;
}
