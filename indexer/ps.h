// Program-stream and raw byte readers.
#pragma once

#include "global.h"

int GetRawByte(unsigned char* byte);                 // 0, or -1 at end of input
int GetPSByte(unsigned char* byte);                  // 0, or -1 at end of input
// Moves to the next payload of a PES packet of the video stream indexed:
// Rdptr at its first byte (which may lie beyond the block in Buffer),
// payload_bytes its length. 0, or -1 at end of input. The stream is the
// first whose payload is read (MPEG2_Program_StreamID); packets of other
// video streams are passed over by their length, as audio is.
int NextPSPayload();

// Video streams other than the one indexed whose packets were passed over:
// bit k for stream id 0xE0 + k. Reset with the analysis.
extern unsigned ps_other_video;

// Places where the program-stream reader found bytes that are no packets
// where the next start code was due (each noted as damage there).
struct PsDamage {
  unsigned places = 0;
  u64 first = 0;  // stream position of the start code after the first
};
extern PsDamage ps_damage;

// Whether position lies in the video packet being read, and the packet
// does not end where the next start code is due: bytes of it were lost
// and its length runs on over a later packet's bytes, which the reader
// notes as damage only where the packet ends.
bool ps_packet_cut(u64 position);
