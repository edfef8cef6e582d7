// The extended link of docs/link-extension.md, the server's side: the
// capability record, checked frames, status records, exchanges 9 to 14.
//
//   x_start            once the disk and the line are open: the CRC table
//                      and a chip buffer for reading tracks back; without
//                      that buffer the link is not offered
//   x_stop             gives back what x_start and the exchanges took
//   x_is_question      whether a get-file's name is the client's question
//   x_answer_question  answers it, from the get-file's size step on, with
//                      the record (or size 0 when not offered); false when
//                      it ended out of step
//   x_opcode_known     an extended opcode, once the record went out
//   x_parameter_fits   whether its parameter is one a client sends
//   x_serve            one extended exchange; false when it ended out of step
//   x_drive            the request of the drive chosen last (DF0: until then)
#pragma once

#include "amiga/os.h"

void x_start();
void x_stop();
bool x_is_question(const char* name, uint32_t length);
bool x_answer_question();
bool x_opcode_known(int32_t opcode);
bool x_parameter_fits(uint8_t opcode, uint8_t parameter);
bool x_serve(uint8_t opcode, uint8_t parameter);
IOStdReq& x_drive();
