// Byte primitives of MP4File over its three sources: the memory buffer, an
// explicit stdio stream, or the handle through its Virtual_IO table. All
// multi-byte values are big-endian.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "mp4array.h"
#include "mp4file.h"

namespace {

// Lets a std::unique_ptr release memory from MP4Malloc/MP4Realloc through MP4Free rather than
// delete.
struct FreeDeleter {
  void operator()(void* p) const { MP4Free(p); }
};
// Owns a partly built string, so that a throw from ReadBytes or the size checks frees it instead
// of losing it.
typedef std::unique_ptr<char, FreeDeleter> CharBuffer;

}  // namespace

// ---------------------------------------------------------------- positions

uint64_t MP4File::GetPosition(FILE* pFile) {
  // The memory buffer takes precedence over any FILE* passed in, as it does in every primitive
  // below.
  if (m_memoryBuffer) return m_memoryBufferPosition;
  if (pFile) {
    const off_t pos = ftello(pFile);
    // ftello reports failure as a negative value with errno set, which becomes the error code.
    if (pos < 0) throw MP4Error(errno, "MP4GetPosition");
    return static_cast<uint64_t>(pos);
  }
  MP4_ASSERT(m_pFile);
  uint64_t pos = 0;
  if (m_virtual_IO->GetPosition(m_pFile, &pos) != 0)
    throw MP4Error("getting position via Virtual I/O", "MP4GetPosition");
  return pos;
}

void MP4File::SetPosition(uint64_t pos, FILE* pFile) {
  if (m_memoryBuffer) {
    // The end itself is a valid position: a write that exactly fills the
    // buffer seeks back there after patching a length.
    if (pos > m_memoryBufferSize) throw MP4Error("position out of range", "MP4SetPosition");
    m_memoryBufferPosition = pos;
    return;
  }
  if (pFile) {
    // Positions above INT64_MAX are refused before the cast, which would otherwise turn them into
    // a negative off_t.
    if (pos > static_cast<uint64_t>(INT64_MAX) || fseeko(pFile, static_cast<off_t>(pos), SEEK_SET))
      throw MP4Error(errno, "MP4SetPosition");
    return;
  }
  MP4_ASSERT(m_pFile);
  if (m_virtual_IO->SetPosition(m_pFile, pos) != 0)
    throw MP4Error("setting position via Virtual I/O", "MP4SetPosition");
}

uint64_t MP4File::GetSize() {
  // In write mode the size is not kept up to date, so the current position is read and stored as
  // the size.
  if (m_mode == 'w') m_fileSize = GetPosition();
  return m_fileSize;
}

uint64_t MP4File::GetRemainingBytes() {
  // The position never passes the buffer size, because SetPosition, ReadBytes and WriteBytes all
  // keep it within it, so this cannot underflow.
  if (m_memoryBuffer) return m_memoryBufferSize - m_memoryBufferPosition;
  // While writing, the file grows under the reader: no bound to give.
  if (m_mode == 'w') return UINT64_MAX;
  const uint64_t pos = GetPosition();
  // A position past the recorded size gives 0 rather than a wrapped-around huge count.
  return m_fileSize > pos ? m_fileSize - pos : 0;
}

// ---------------------------------------------------------------- bytes

void MP4File::ReadBytes(uint8_t* pBytes, uint32_t numBytes, FILE* pFile) {
  if (numBytes == 0) return;
  MP4_ASSERT(pBytes);
  // A byte read in the middle of a bit field skips the pending bits, so this only warns and does
  // not stop.
  if (m_numReadBits > 0) MP4Warning("m_numReadBits > 0", "mp4file_io", 95);
  if (m_memoryBuffer) {
    // Compared as a remainder, so position plus count cannot overflow; e.g. size 100, position 98,
    // numBytes 3 is refused.
    if (numBytes > m_memoryBufferSize - m_memoryBufferPosition)
      throw MP4Error("not enough bytes, reached end-of-memory", "MP4ReadBytes");
    memcpy(pBytes, m_memoryBuffer + m_memoryBufferPosition, numBytes);
    m_memoryBufferPosition += numBytes;
    return;
  }
  if (pFile) {
    if (fread(pBytes, 1, numBytes, pFile) != numBytes) {
      // A short fread is either end of file or an I/O error; feof tells which, and errno gives the
      // code otherwise.
      if (feof(pFile)) throw MP4Error("not enough bytes, reached end-of-file", "MP4ReadBytes");
      throw MP4Error(errno, "MP4ReadBytes");
    }
    return;
  }
  MP4_ASSERT(m_pFile);
  if (m_virtual_IO->Read(m_pFile, pBytes, numBytes) != numBytes)
    throw MP4Error("not enough bytes, reached end-of-file", "MP4ReadBytes");
}

void MP4File::PeekBytes(uint8_t* pBytes, uint32_t numBytes, FILE* pFile) {
  // Reads without consuming anything: the position is saved, the bytes are read, then the position
  // is restored on the same source.
  const uint64_t pos = GetPosition(pFile);
  ReadBytes(pBytes, numBytes, pFile);
  SetPosition(pos, pFile);
}

void MP4File::WriteBytes(const uint8_t* pBytes, uint32_t numBytes, FILE* pFile) {
  // FlushWriteBits calls this with exactly 8 bits pending, which is why 8 is allowed here;
  // anything between 1 and 7 means a partly filled bit field.
  MP4_ASSERT(m_numWriteBits == 0 || m_numWriteBits >= 8);
  if (!pBytes || numBytes == 0) return;
  if (m_memoryBuffer) {
    // Grows to twice the needed size, so repeated small writes reallocate rarely; e.g. size 4096,
    // position 4000, writing 200 gives (4096 + 200) * 2 = 8592.
    if (m_memoryBufferPosition + numBytes > m_memoryBufferSize) {
      // Computed in 64 bits and refused beyond what one allocation may hold,
      // never truncated to a smaller buffer that the copy would overrun.
      const uint64_t newSize = (m_memoryBufferSize + numBytes) * 2;
      if (newSize > UINT32_MAX) throw MP4Error(ENOMEM);
      m_memoryBuffer =
          static_cast<uint8_t*>(MP4Realloc(m_memoryBuffer, static_cast<uint32_t>(newSize)));
      m_memoryBufferSize = newSize;
      // After the reallocation the buffer belongs to this object, even if it started out borrowed.
      m_memoryBufferOwned = true;
    }
    memcpy(m_memoryBuffer + m_memoryBufferPosition, pBytes, numBytes);
    m_memoryBufferPosition += numBytes;
    return;
  }
  if (pFile) {
    if (fwrite(pBytes, 1, numBytes, pFile) != numBytes) throw MP4Error(errno, "MP4WriteBytes");
    return;
  }
  MP4_ASSERT(m_pFile);
  // A failed write says why it failed, and leaves the position where its
  // bytes were to go, for the next write to go there: the library's own
  // table for written files does so itself, a modification makes sure.
  uint64_t pos = 0;
  // The start position is kept so that a failed write can seek back to it; KeepOverwritten is told
  // how many bytes are about to be covered.
  if (m_modifying) {
    pos = GetPosition();
    KeepOverwritten(numBytes);
  }
  if (m_watchCuts) {
    // Nothing more goes into a file seen cut.
    if (m_cutSeen) ThrowCut(m_writeCall);
  }
  // Cleared so that the errno read after a short write comes from this write and not from an
  // earlier call.
  errno = 0;
  // A watched file is looked at after each piece that the system takes: a
  // cut between two pieces of one write lies past what the write before it
  // left, and the next piece fills the file out again over it.
  std::exception_ptr cut;
  // The callback takes no captures, so it can be passed as a plain function; it gets this object
  // and the exception slot through its context pointer.
  const auto piece = [](void* context, uint64_t at, const void* bytes, uint64_t n) {
    auto* self = static_cast<std::pair<MP4File*, std::exception_ptr*>*>(context);
    try {
      self->first->CheckWritten(at, static_cast<const uint8_t*>(bytes), static_cast<uint32_t>(n));
    } catch (...) {
      *self->second = std::current_exception();
      // Exceptions must not cross the write routine, so the exception is stored and a nonzero
      // result asks the routine to stop.
      return 1;
    }
    return 0;
  };
  std::pair<MP4File*, std::exception_ptr*> context(this, &cut);
  const uint64_t written =
      m_watchCuts ? FILE_WritePieces(m_pFile, pBytes, numBytes, piece, &context)
                  : m_virtual_IO->Write(m_pFile, const_cast<uint8_t*>(pBytes), numBytes);
  // The exception from the callback is thrown again only once the write routine has returned.
  if (cut) std::rethrow_exception(cut);
  if (written != numBytes) {
    // errno is saved first because the seek below could overwrite it.
    const int error = errno;
    if (m_modifying) {
      try {
        // Any failure of the seek back is ignored, so the error reported is the write error.
        m_virtual_IO->SetPosition(m_pFile, pos);
      } catch (...) {
      }
    }
    throw MP4Error(error, "error writing bytes via virtual I/O", "MP4WriteBytes");
  }
}

std::vector<uint8_t> MP4File::InMemory(const std::function<void()>& write) {
  // Writes go to a fresh owned buffer, 4096 bytes to start with, which grows as needed.
  EnableMemoryBuffer();
  uint8_t* bytes = nullptr;
  uint64_t n = 0;
  try {
    write();
  } catch (...) {
    // The buffer is taken back and freed so that the memory-buffer state is cleared before the
    // exception goes on.
    DisableMemoryBuffer(&bytes);
    MP4Free(bytes);
    throw;
  }
  // The count returned is the final position, i.e. the bytes written, not the grown capacity.
  DisableMemoryBuffer(&bytes, &n);
  std::vector<uint8_t> out(bytes, bytes + n);
  MP4Free(bytes);
  return out;
}

// ---------------------------------------------------------------- integers

void MP4File::WriteZeros(uint64_t count) {
  static const uint8_t zeros[256] = {};
  // Zeros are written in pieces of at most 256 bytes; e.g. count 600 writes 256, 256, then 88.
  for (uint64_t left = count; left;) {
    const uint32_t n = left < sizeof zeros ? static_cast<uint32_t>(left) : static_cast<uint32_t>(sizeof zeros);
    WriteBytes(zeros, n);
    left -= n;
  }
}

uint8_t MP4File::ReadUInt8() {
  uint8_t b;
  ReadBytes(&b, 1);
  return b;
}

uint16_t MP4File::ReadUInt16() {
  uint8_t b[2];
  ReadBytes(b, 2);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t MP4File::ReadUInt24() {
  uint8_t b[3];
  ReadBytes(b, 3);
  return uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
}

uint32_t MP4File::ReadUInt32() {
  uint8_t b[4];
  ReadBytes(b, 4);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint64_t MP4File::ReadUInt64() {
  uint8_t b[8];
  ReadBytes(b, 8);
  uint64_t v = 0;
  // Each byte moves the earlier ones up by 8 bits, so the first byte read ends up most
  // significant.
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

uint64_t MP4File::ReadUInt(uint8_t size) {
  switch (size) {
    case 1: return ReadUInt8();
    case 2: return ReadUInt16();
    case 3: return ReadUInt24();
    case 4: return ReadUInt32();
    case 8: return ReadUInt64();
  }
  // Only widths 1–4 and 8 are supported; any other width asserts and yields 0.
  MP4_ASSERT(false);
  return 0;
}

void MP4File::WriteUInt8(uint8_t value) { WriteBytes(&value, 1); }

void MP4File::WriteUInt16(uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  WriteBytes(b, 2);
}

void MP4File::WriteUInt24(uint32_t value) {
  const uint8_t b[3] = {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value)};
  WriteBytes(b, 3);
}

void MP4File::WriteUInt32(uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  WriteBytes(b, 4);
}

void MP4File::WriteUInt64(uint64_t value) {
  uint8_t b[8];
  // Fills the array from its last byte back, so the lowest byte comes last; e.g. 0x0102 gives b[6]
  // = 1 and b[7] = 2.
  for (int i = 7; i >= 0; i--, value >>= 8) b[i] = static_cast<uint8_t>(value);
  WriteBytes(b, 8);
}

// ---------------------------------------------------------------- numbers

float MP4File::ReadFixed16() {
  const uint8_t iPart = ReadUInt8();
  const uint8_t fPart = ReadUInt8();
  // The fraction byte counts 1/256ths; e.g. bytes 0x01 0x80 read as 1 + 128/256 = 1.5.
  return iPart + fPart * 0.00390625f;
}

float MP4File::ReadFixed32() {
  const uint16_t iPart = ReadUInt16();
  const uint16_t fPart = ReadUInt16();
  // The fraction word counts 1/65536ths; e.g. 0x0002 0x4000 reads as 2.25.
  return iPart + fPart * 1.52587890625e-05f;
}

// The fixed-point forms are unsigned: negative values and NaN are written
// as 0 rather than converted with undefined results.
void MP4File::WriteFixed16(float value) {
  if (value >= 256.0f) throw MP4Error(ERANGE, "MP4WriteFixed16");
  if (!(value >= 0.0f)) value = 0.0f;
  const uint32_t iPart = static_cast<uint32_t>(value);
  // The fraction is truncated, not rounded; e.g. 1.5 writes 0x01 0x80.
  const uint32_t fPart = static_cast<uint32_t>((value - iPart) * 256.0f);
  WriteUInt8(static_cast<uint8_t>(iPart));
  WriteUInt8(static_cast<uint8_t>(fPart));
}

void MP4File::WriteFixed32(float value) {
  if (value >= 65536.0f) throw MP4Error(ERANGE, "MP4WriteFixed32");
  if (!(value >= 0.0f)) value = 0.0f;
  const uint32_t iPart = static_cast<uint32_t>(value);
  const uint32_t fPart = static_cast<uint32_t>((value - iPart) * 65536.0f);
  WriteUInt16(static_cast<uint16_t>(iPart));
  WriteUInt16(static_cast<uint16_t>(fPart));
}

float MP4File::ReadFloat() {
  const uint32_t bits = ReadUInt32();
  float f;
  // The bits of the big-endian word are copied into the float's storage unchanged; memcpy avoids
  // an aliasing cast.
  memcpy(&f, &bits, 4);
  return f;
}

void MP4File::WriteFloat(float value) {
  uint32_t bits;
  memcpy(&bits, &value, 4);
  WriteUInt32(bits);
}

// ---------------------------------------------------------------- strings

char* MP4File::ReadString(uint64_t maxBytes) {
  uint32_t capacity = 64;
  CharBuffer data(static_cast<char*>(MP4Malloc(capacity)));
  uint32_t length = 0;
  for (;;) {
    // Checked before each byte, and the terminator counts, so a string with no zero byte inside
    // maxBytes throws.
    if (length >= maxBytes) throw MP4Error("atom is too small", "Atom ReadProperties");
    if (length == capacity) {
      // Doubling from 64 stops before capacity would overflow 32 bits.
      if (capacity > UINT32_MAX / 2) throw MP4Error(ENOMEM);
      capacity *= 2;
      data.reset(static_cast<char*>(MP4Realloc(data.release(), capacity)));
    }
    ReadBytes(reinterpret_cast<uint8_t*>(data.get()) + length, 1);
    // The length includes the terminator, so "ab" leaves length 3.
    if (data.get()[length++] == '\0') break;
  }
  // The buffer holds at least the terminator, so the shrink cannot free it.
  char* p = data.release();
  // Shrinks the buffer to exactly the string plus its terminator.
  return static_cast<char*>(MP4Realloc(p, length));
}

void MP4File::WriteString(const char* string) {
  if (!string) {
    // A null string is written as an empty one: just the zero terminator.
    WriteUInt8(0);
    return;
  }
  WriteBytes(reinterpret_cast<const uint8_t*>(string), static_cast<uint32_t>(strlen(string) + 1));
}

char* MP4File::ReadCountedString(uint8_t charSize, bool allowExpandedCount) {
  uint32_t charLength = 0;
  if (!allowExpandedCount) {
    charLength = ReadUInt8();
  } else {
    // In expanded form each 255 byte adds 255 and another count byte follows; e.g. 255, 10 gives
    // 265.
    uint8_t runs = 0;
    for (;;) {
      const uint8_t b = ReadUInt8();
      charLength += b;
      if (b != 255) break;
      // A 25th 255 byte is refused, so the largest count accepted is 24 * 255 + 254 = 6374; one
      // more byte is consumed before throwing.
      if (++runs == 25) {
        ReadUInt8();
        throw MP4Error(ERANGE, "Counted string too long 25 * 255");
      }
    }
  }
  const uint32_t byteLength = charLength * charSize;  // at most 6374 * 255
  // A whole zero character at either alignment: the text can be scanned
  // in 16-bit characters whatever width it was read in (a descriptor's
  // width flag may change later).
  const uint32_t terminator = 3;
  // Widened to 64 bits so the size plus the terminator bytes cannot wrap.
  CharBuffer data(static_cast<char*>(MP4Malloc(uint64_t(byteLength) + terminator)));
  ReadBytes(reinterpret_cast<uint8_t*>(data.get()), byteLength);
  // The caller gets back only the pointer; the zeroed tail is what marks the end of the text.
  memset(data.get() + byteLength, 0, terminator);
  return data.release();
}

void MP4File::WriteCountedString(const char* string, uint8_t charSize, bool allowExpandedCount) {
  if (!string) {
    WriteUInt8(0);
    return;
  }
  if (charSize == 0) charSize = 1;
  const size_t byteLength = MP4TextBytes(string, charSize);
  size_t charLength = byteLength / charSize;
  if (!allowExpandedCount) {
    if (charLength > 255)
      throw MP4Error(ERANGE, "Length is %d", "MP4WriteCountedString", static_cast<int>(charLength));
    WriteUInt8(static_cast<uint8_t>(charLength));
  } else {
    // Mirrors the reader: each 255 byte stands for 255 characters and a final byte under 255 ends
    // the count; e.g. 600 writes 255, 255, 90, and exactly 255 writes 255, 0.
    while (charLength > 254) {
      WriteUInt8(255);
      charLength -= 255;
    }
    WriteUInt8(static_cast<uint8_t>(charLength));
  }
  if (byteLength > UINT32_MAX) throw MP4Error(ERANGE, "MP4WriteCountedString");
  WriteBytes(reinterpret_cast<const uint8_t*>(string), static_cast<uint32_t>(byteLength));
}

// ---------------------------------------------------------------- bits

uint64_t MP4File::ReadBits(uint8_t numBits) {
  MP4_ASSERT(numBits > 0);
  MP4_ASSERT(numBits <= 64);
  uint64_t bits = 0;
  for (uint8_t i = 0; i < numBits; i++) {
    // Whole bytes are fetched only when the previous byte's bits are used up; the leftover bits
    // persist between calls.
    if (m_numReadBits == 0) {
      ReadBytes(&m_bufReadBits, 1);
      m_numReadBits = 8;
    }
    m_numReadBits--;
    // Bits are taken from the most significant end; e.g. byte 0xA0 read as 3 bits gives 0b101.
    bits = bits << 1 | ((m_bufReadBits >> m_numReadBits) & 1);
  }
  return bits;
}

void MP4File::FlushReadBits() { m_numReadBits = 0; }

void MP4File::WriteBits(uint64_t bits, uint8_t numBits) {
  MP4_ASSERT(numBits <= 64);
  for (int i = numBits - 1; i >= 0; i--) {
    m_numWriteBits++;
    // Bits fill the byte from the top; e.g. WriteBits(0b101, 3) from empty leaves 0xA0 with 3 bits
    // pending.
    m_bufWriteBits |= static_cast<uint8_t>(((bits >> i) & 1) << (8 - m_numWriteBits));
    if (m_numWriteBits == 8) FlushWriteBits();
  }
}

void MP4File::PadWriteBits(uint8_t pad) {
  // Only the low bits of the pad value are written, so 3 pending bits with pad set add 5 one-bits.
  if (m_numWriteBits) WriteBits(pad ? 0xFF : 0x00, static_cast<uint8_t>(8 - m_numWriteBits));
}

void MP4File::FlushWriteBits() {
  if (m_numWriteBits == 0) return;
  // Writes a partly filled byte with its unused low bits as zero.
  WriteBytes(&m_bufWriteBits, 1);
  m_numWriteBits = 0;
  m_bufWriteBits = 0;
}

// ---------------------------------------------------------------- descriptor lengths

uint32_t MP4File::ReadMpegLength() {
  uint32_t length = 0;
  uint8_t numBytes = 0;
  uint8_t b;
  do {
    b = ReadUInt8();
    // Each byte adds 7 bits of value, and a set high bit means another byte follows; e.g. 0x81
    // 0x00 gives 128.
    length = length << 7 | (b & 0x7F);
    numBytes++;
  } while ((b & 0x80) && numBytes < 4);
  return length;
}

void MP4File::WriteMpegLength(uint32_t length, bool compact) {
  if (length > 0x0FFFFFFF) throw MP4Error(ERANGE, "MP4WriteMpegLength");
  int numBytes = 4;
  if (compact) {
    // Compact form uses the fewest 7-bit groups; otherwise all 4 are written; e.g. 300 writes 0x82
    // 0x2C compact, or 0x80 0x80 0x82 0x2C in full.
    numBytes = length <= 0x7F ? 1 : length <= 0x3FFF ? 2 : length <= 0x1FFFFF ? 3 : 4;
  }
  // Every byte except the last carries the continuation bit.
  for (int k = numBytes - 1; k >= 1; k--) WriteUInt8(static_cast<uint8_t>(((length >> (7 * k)) & 0x7F) | 0x80));
  WriteUInt8(static_cast<uint8_t>(length & 0x7F));
}

// ---------------------------------------------------------------- memory buffer

void MP4File::EnableMemoryBuffer(uint8_t* pBytes, uint64_t numBytes) {
  MP4_ASSERT_AS(m_memoryBuffer == nullptr, "(m_memoryBuffer == __null)");
  if (pBytes) {
    m_memoryBuffer = pBytes;
    m_memoryBufferSize = numBytes;
    m_memoryBufferOwned = false;
  } else {
    // An owned buffer of 4096 bytes is allocated when no size is given; a supplied buffer is
    // borrowed and never grown in place.
    const uint64_t size = numBytes ? numBytes : 4096;
    m_memoryBuffer = static_cast<uint8_t*>(MP4Malloc(size));
    m_memoryBufferSize = size;
    m_memoryBufferOwned = true;
  }
  m_memoryBufferPosition = 0;
}

void MP4File::DisableMemoryBuffer(uint8_t** ppBytes, uint64_t* pNumBytes) {
  MP4_ASSERT_AS(m_memoryBuffer != nullptr, "(m_memoryBuffer != __null)");
  if (ppBytes) *ppBytes = m_memoryBuffer;
  // The byte count handed back is the current position, i.e. how far writing or reading got, and
  // ppBytes takes the buffer pointer.
  if (pNumBytes) *pNumBytes = m_memoryBufferPosition;
  m_memoryBuffer = nullptr;
  m_memoryBufferSize = 0;
  m_memoryBufferPosition = 0;
  m_memoryBufferOwned = false;
}
