/* The line readers of descriptor texts: over the descriptor's object and over a buffer. */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kestor/descriptor.h"
#include "misc/growBuf.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

/* One read's outcome, which an asynchronous back end delivers from another thread. */
struct ChunkRead {
  // Guards the two fields below: they are written before this is set with release order, and read
  // only after an acquire load sees it set.
  std::atomic<bool> done{false};
  uint64_t bytes = 0;
  ObjLibError result = OBJLIB_SUCCESS;
};

void ChunkReadDone(void *data, uint32_t, uint64_t bytes, ObjLibError result) {
  auto *read = static_cast<ChunkRead *>(data);
  read->bytes = bytes;
  read->result = result;
  read->done.store(true, std::memory_order_release);
}

/* Refills the chunk; false (with *error) when the read failed. A read at or past the end, or
 * one that returns no bytes, ends the text. */
bool FillChunk(DescriptorObjectReader *reader, KestorError *error) {
  // A `remaining` of UINT64_MAX stands for "no bound", so such a reader asks for a full chunk each
  // time.
  uint64_t want =
      reader->remaining < sizeof reader->chunk ? reader->remaining : sizeof reader->chunk;
  reader->start = reader->end = 0;
  if (want == 0) {
    reader->ended = true;
    return true;
  }
  IOVecEntry entry = {reader->chunk, want};
  ChunkRead read;
  ObjLibIORequest request = {&entry, 1, 0, reader->offset, want, 0, ChunkReadDone, &read};
  ObjLibError queued = ObjLib_Queue(reader->object, &request);
  if (queued == OBJLIB_ASYNC) {
    /* The buffer and the outcome live here: wait for the completion, however it comes. */
    while (!read.done.load(std::memory_order_acquire)) {
      ObjLib_Wait(reader->object, 0, 0);
    }
  } else if (!read.done.load(std::memory_order_acquire)) {
    // The queue call ended without running the callback, so its own result becomes the outcome,
    // with no bytes.
    read.result = queued;
    read.bytes = 0;
  }
  // End of file is not a failure: bytes that came with it are still handed out, and `ended` makes
  // this the last refill.
  bool atEnd = ObjLibError_Code(read.result) == OBJLIB_READEOF;
  if (!ObjLib_IsSuccess(read.result) && !atEnd) {
    *error = Kestor_ObjLibErrorToKestor(read.result);
    return false;
  }
  // Capped at what was asked, so `end` stays inside the chunk and the subtraction from `remaining`
  // cannot wrap.
  uint64_t got = read.bytes < want ? read.bytes : want;
  reader->end = static_cast<size_t>(got);
  reader->offset += got;
  if (reader->remaining != UINT64_MAX) {
    reader->remaining -= got;
  }
  reader->ended = atEnd || got == 0;
  return true;
}

// The terminator is appended before the buffer is detached, so an empty line comes out as "". The
// caller owns the detached text.
int HandOut(GrowBuf *line, char **out) {
  char nul = '\0';
  GrowBuf_Append(line, &nul, 1);
  *out = static_cast<char *>(GrowBuf_Detach(line));
  return DESCRIPTOR_LINE_READ;
}

}  // namespace

void DescriptorObjectReaderInit(DescriptorObjectReader *reader, const DescriptorInfo *info) {
  reader->object = info->object;
  reader->offset = info->embeddedOffset;
  // Offset 0 means the object is itself the text: it is read from its first byte to its end,
  // whatever `embeddedSize` holds.
  reader->remaining = info->embeddedOffset != 0 ? info->embeddedSize : UINT64_MAX;
  reader->ended = false;
  reader->skipLF = false;
  reader->start = reader->end = 0;
}

// A line may span chunks, so its pieces gather in `text`. With "ab" ending one chunk and "c\n"
// starting the next, the first pass appends "ab" and refills, the second appends "c" and hands out
// "abc".
int DescriptorReadObjectLine(void *state, char **line, KestorError *error) {
  auto *reader = static_cast<DescriptorObjectReader *>(state);
  GrowBuf text;
  GrowBuf_Init(&text);
  for (;;) {
    if (reader->start == reader->end) {
      if (reader->ended) {
        break;
      }
      if (!FillChunk(reader, error)) {
        GrowBuf_Destroy(&text);
        return DESCRIPTOR_LINE_FAILED;
      }
      continue;
    }
    const char *at = reader->chunk + reader->start;
    size_t avail = reader->end - reader->start;
    if (reader->skipLF) {
      // The LF of a CRLF may arrive only with the next chunk or the next call, so the flag lives
      // in the reader. "a\r\nb" thus gives "a" and "b", with no empty line between.
      reader->skipLF = false;
      if (*at == '\n') {
        reader->start++;
        continue;
      }
    }
    size_t run = 0;
    while (run < avail && at[run] != '\n' && at[run] != '\r' && at[run] != '\0') {
      run++;
    }
    // Tested before the append and with the earlier pieces counted, so a line without an end
    // cannot grow the buffer past the limit.
    if (text.size + run >= DESCRIPTOR_MAX_LINE) {
      /* Refused whole: the rest of an over-long line must not be read as a line of its own. */
      GrowBuf_Destroy(&text);
      *error = Kestor_ComposeError(KESTOR_INVALIDDISK, 0);
      return DESCRIPTOR_LINE_FAILED;
    }
    GrowBuf_Append(&text, at, run);
    reader->start += run;
    if (run == avail) {
      continue;
    }
    char terminator = at[run];
    if (terminator == '\0') {
      // A NUL ends the whole text: the rest of the chunk is dropped and no refill follows, so the
      // next call reports the end.
      reader->ended = true;
      reader->start = reader->end;
      break;
    }
    reader->start++;
    reader->skipLF = terminator == '\r';
    return HandOut(&text, line);
  }
  // A last line without a terminator still counts, while "a\n" gives just "a" and then the end.
  if (text.size == 0) {
    GrowBuf_Destroy(&text);
    return DESCRIPTOR_LINE_END;
  }
  return HandOut(&text, line);
}

int DescriptorReadBufferLine(void *state, char **line, KestorError *) {
  auto *reader = static_cast<DescriptorBufferReader *>(state);
  if (reader->pos >= reader->size || reader->buffer[reader->pos] == '\0') {
    return DESCRIPTOR_LINE_END;
  }
  const char *at = reader->buffer + reader->pos;
  size_t avail = reader->size - reader->pos;
  size_t run = 0;
  while (run < avail && at[run] != '\n' && at[run] != '\r' && at[run] != '\0') {
    run++;
  }
  *line = Util_MustStrndup(at, run);
  reader->pos += run;
  if (run < avail && at[run] != '\0') {
    // The whole text is in view here, so a CRLF is found by looking ahead: for "a\r\nb" the
    // position goes from 0 to 1, then to 3.
    bool crlf = at[run] == '\r' && run + 1 < avail && at[run + 1] == '\n';
    reader->pos += crlf ? 2 : 1;
  } else {
    // Moving to the end keeps bytes behind a NUL from being read as further lines.
    reader->pos = reader->size;
  }
  return DESCRIPTOR_LINE_READ;
}
