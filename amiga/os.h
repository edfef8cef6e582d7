// The parts of the AMIGA's operating system that the server calls: exec,
// dos.library, misc.resource, trackdisk.device and Paula's serial port, Kickstart 1.2 (V33) and
// later. Nothing here comes from the system's own headers: the structures are
// written out with their documented offsets (checked below), and each library
// call is a small inline-assembly stub that loads the library base into A6,
// puts the arguments into the registers that the call takes, and jumps to the
// call's library vector offset (LVO) below the base.
//
// Register conventions of every library call: arguments in the registers
// named per call, result in D0; D0, D1, A0 and A1 are scratch, all other
// registers are preserved.
#pragma once

using uint8_t = __UINT8_TYPE__;
using int8_t = __INT8_TYPE__;
using uint16_t = __UINT16_TYPE__;
using int16_t = __INT16_TYPE__;
using uint32_t = __UINT32_TYPE__;
using int32_t = __INT32_TYPE__;
using size_t = __SIZE_TYPE__;

// --- exec.library: library vector offsets ---
constexpr int LVO_FORBID = -132;
constexpr int LVO_PERMIT = -138;
constexpr int LVO_SET_INT_VECTOR = -162;
constexpr int LVO_ADD_INT_SERVER = -168;
constexpr int LVO_REM_INT_SERVER = -174;
constexpr int LVO_ALLOC_MEM = -198;
constexpr int LVO_FREE_MEM = -210;
constexpr int LVO_FIND_NAME = -276;
constexpr int LVO_FIND_TASK = -294;
constexpr int LVO_SET_SIGNAL = -306;
constexpr int LVO_WAIT = -318;
constexpr int LVO_SIGNAL = -324;
constexpr int LVO_ALLOC_SIGNAL = -330;
constexpr int LVO_FREE_SIGNAL = -336;
constexpr int LVO_PUT_MSG = -366;
constexpr int LVO_GET_MSG = -372;
constexpr int LVO_WAIT_PORT = -384;
constexpr int LVO_CLOSE_LIBRARY = -414;
constexpr int LVO_REM_DEVICE = -438;
constexpr int LVO_OPEN_DEVICE = -444;
constexpr int LVO_CLOSE_DEVICE = -450;
constexpr int LVO_DO_IO = -456;
constexpr int LVO_SEND_IO = -462;
constexpr int LVO_CHECK_IO = -468;
constexpr int LVO_WAIT_IO = -474;
constexpr int LVO_ABORT_IO = -480;
constexpr int LVO_OPEN_RESOURCE = -498;
constexpr int LVO_OPEN_LIBRARY = -552;

// --- dos.library: library vector offsets ---
constexpr int LVO_DOS_OPEN = -30;
constexpr int LVO_DOS_CLOSE = -36;
constexpr int LVO_DOS_READ = -42;
constexpr int LVO_DOS_WRITE = -48;
constexpr int LVO_DOS_OUTPUT = -60;
constexpr int LVO_DOS_SEEK = -66;
constexpr int LVO_DOS_DELETE_FILE = -72;
constexpr int LVO_DOS_RENAME = -78;
constexpr int LVO_DOS_IO_ERR = -132;
constexpr int LVO_DOS_DEVICE_PROC = -174;

// Where exec keeps its library base: the only fixed address of the system.
constexpr uint32_t EXEC_BASE_ADDRESS = 4;

// --- exec structures ---
struct Node {
    Node* succ;
    Node* pred;
    uint8_t type;
    int8_t pri;
    const char* name;
};
struct List {
    Node* head;
    Node* tail;     // always 0: head, tail and tailPred overlap two sentinel nodes
    Node* tailPred;
    uint8_t type;
    uint8_t pad;
};
struct MsgPort {
    Node node;
    uint8_t flags;
    uint8_t sigBit;
    void* sigTask;
    List msgList;
};
struct Message {
    Node node;
    MsgPort* replyPort;
    uint16_t length;
};
struct IOStdReq {
    Message message;
    void* device;
    void* unit;
    uint16_t command;
    uint8_t flags;
    int8_t error;
    uint32_t actual;
    uint32_t length;
    void* data;
    uint32_t offset;
};
// An interrupt handler as exec calls it (is_Code with is_Data in A1).
struct Interrupt {
    Node node;
    void* data;
    void (*code)();
};
static_assert(sizeof(Node) == 14);
static_assert(sizeof(List) == 14);
static_assert(sizeof(MsgPort) == 34);
static_assert(sizeof(Message) == 20);
static_assert(sizeof(IOStdReq) == 48);
static_assert(__builtin_offsetof(IOStdReq, command) == 28);
static_assert(__builtin_offsetof(IOStdReq, offset) == 44);
static_assert(sizeof(Interrupt) == 22);

// A message and the DOS packet it carries, as a handler process takes them.
struct DosPacket {
    Message* link;
    MsgPort* port;   // where the handler replies
    int32_t type;
    int32_t result1;
    int32_t result2;
    int32_t arguments[7];
};
struct StandardPacket {
    Message message;   // its node's name points at the packet
    DosPacket packet;
};
static_assert(sizeof(DosPacket) == 48);
static_assert(sizeof(StandardPacket) == 68);

constexpr int32_t ACTION_INHIBIT = 31;   // argument 1: DOSTRUE keeps the handler off its disk, 0 lets it back
constexpr int32_t DOSTRUE = -1;

// A library's or device's count of openers (UWORD).
constexpr uint32_t LIBRARY_OPEN_COUNT_OFFSET = 32;
// ExecBase's list of devices.
constexpr uint32_t EXEC_DEVICE_LIST_OFFSET = 350;

constexpr uint8_t NT_INTERRUPT = 2;
constexpr uint8_t NT_MESSAGE = 5;
constexpr uint8_t NT_MSGPORT = 4;
constexpr uint8_t PA_SIGNAL = 0;

constexpr uint32_t MEMF_CHIP = 1u << 1;   // reachable by the custom chips' DMA (the disk's)
constexpr uint32_t MEMF_CLEAR = 1u << 16;

constexpr uint32_t SIGBREAKF_CTRL_C = 1u << 12;

// Process: the window that DOS's requesters open on; -1 means none at all.
constexpr uint32_t PROCESS_WINDOW_PTR_OFFSET = 184;

// --- device commands ---
constexpr uint16_t CMD_READ = 2;
constexpr uint16_t CMD_WRITE = 3;
constexpr uint16_t CMD_UPDATE = 4;    // trackdisk: write its buffered track out now
constexpr uint16_t CMD_CLEAR = 5;     // trackdisk: forget its buffered track, the next read reads the disk
constexpr uint16_t CMD_NONSTD = 9;
constexpr uint16_t TD_MOTOR = CMD_NONSTD + 0;        // io_Length 1 on, 0 off
constexpr uint16_t TD_CHANGESTATE = CMD_NONSTD + 5;  // io_Actual 0: a disk is in the drive
constexpr uint16_t TD_PROTSTATUS = CMD_NONSTD + 6;   // io_Actual not 0: the disk is write-protected
constexpr uint16_t TD_GETGEOMETRY = CMD_NONSTD + 13; // Kickstart 2.0 on: a DriveGeometry into io_Data

// What TD_GETGEOMETRY fills in.
struct DriveGeometry {
    uint32_t sectorSize;
    uint32_t totalSectors;
    uint32_t cylinders;
    uint32_t cylinderSectors;
    uint32_t heads;
    uint32_t trackSectors;
    uint32_t bufferMemoryType;
    uint8_t deviceType;
    uint8_t flags;
    uint16_t reserved;
};
static_assert(sizeof(DriveGeometry) == 32);

// A library's version (UWORD); exec's own is 36 or more from Kickstart 2.0 on.
constexpr uint32_t LIBRARY_VERSION_OFFSET = 20;
constexpr uint16_t KICKSTART_2_VERSION = 36;

// ExecBase: 50 on a PAL machine, 60 on an NTSC one (UBYTE).
constexpr uint32_t EXEC_VBLANK_FREQUENCY_OFFSET = 530;

// --- misc.resource: who owns the serial port's hardware ---
constexpr int LVO_ALLOC_MISC_RESOURCE = -6;
constexpr int LVO_FREE_MISC_RESOURCE = -12;
constexpr uint32_t MR_SERIALPORT = 0;   // SERDAT and SERDATR
constexpr uint32_t MR_SERIALBITS = 1;   // SERPER

// --- the custom chips: Paula's serial port and the interrupt registers ---
constexpr uint32_t CUSTOM_BASE = 0xDFF000;
constexpr uint32_t SERDATR = 0x018;   // received word; reading it takes the byte
constexpr uint32_t INTENAR = 0x01C;
constexpr uint32_t INTREQR = 0x01E;
constexpr uint32_t SERDAT = 0x030;    // word to send: data and stop bit
constexpr uint32_t SERPER = 0x032;    // bit period in colour clocks, minus 1
constexpr uint32_t INTENA = 0x09A;
constexpr uint32_t INTREQ = 0x09C;
constexpr uint16_t INTF_SETCLR = 1u << 15;   // write 1s to set the bits given, else clear them
constexpr uint16_t INTF_TBE = 1u << 0;       // serial transmit buffer empty (level 1)
constexpr uint16_t INTF_RBF = 1u << 11;      // serial receive buffer full (level 5)
constexpr uint32_t INTB_TBE = 0;
constexpr uint32_t INTB_VERTB = 5;           // vertical blank (level 3): a chain of servers
constexpr uint32_t INTB_RBF = 11;
constexpr uint32_t LEVEL5_AUTOVECTOR = 0x74;   // the 68000's vector for level 5 (RBF, DSKSYNC), with VBR at 0
constexpr uint16_t SERDATR_OVRUN = 1u << 15;   // a byte came before the last was taken
constexpr uint16_t SERDATR_RBF = 1u << 14;     // a received byte is waiting (INTREQ's RBF)
constexpr uint16_t SERDATR_TBE = 1u << 13;     // the transmit buffer is empty
constexpr uint16_t SERDATR_TSRE = 1u << 12;    // the shift register is empty too: the line is idle
constexpr uint16_t SERDAT_STOP_BIT = 1u << 8;  // 8 data bits: the stop bit goes as bit 8
constexpr uint32_t PAL_COLOUR_CLOCK = 3546895;
constexpr uint32_t NTSC_COLOUR_CLOCK = 3579545;

inline volatile uint16_t& custom_register(uint32_t offset)
{
    return *reinterpret_cast<volatile uint16_t*>(CUSTOM_BASE + offset);
}

// --- dos ---
constexpr int32_t MODE_OLDFILE = 1005;
constexpr int32_t MODE_NEWFILE = 1006;
constexpr int32_t OFFSET_BEGINNING = -1;
constexpr int32_t OFFSET_END = 1;

// --- the calls ---
// Each stub saves A6 (GCC may use it as its frame pointer), loads the base
// into it, calls, and restores it. The base is taken in an address register
// of GCC's choice, never one of the argument registers.
#define TOVREL_LIBCALL(lvo) \
    "move.l %%a6,-(%%sp)\n\tmove.l %[base],%%a6\n\tjsr " #lvo "(%%a6)\n\tmove.l (%%sp)+,%%a6"

inline void* exec_base()
{
    void* base;
    asm("move.l %c[address].w,%[base]" : [base] "=a"(base) : [address] "i"(EXEC_BASE_ADDRESS));
    return base;
}

inline void* exec_open_library(const char* name, uint32_t version)
{
    register const char* a1 asm("a1") = name;
    register uint32_t d0 asm("d0") = version;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(a1), "+r"(d0)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_OPEN_LIBRARY)
                 : "d1", "a0", "cc", "memory");
    return reinterpret_cast<void*>(d0);
}

inline void exec_close_library(void* library)
{
    register void* a1 asm("a1") = library;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(a1)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_CLOSE_LIBRARY)
                 : "d0", "d1", "a0", "cc", "memory");
}

inline void* exec_alloc_mem(uint32_t size, uint32_t requirements)
{
    register uint32_t d0 asm("d0") = size;
    register uint32_t d1 asm("d1") = requirements;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(d0), "+r"(d1)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_ALLOC_MEM)
                 : "a0", "a1", "cc", "memory");
    return reinterpret_cast<void*>(d0);
}

inline void exec_free_mem(void* memory, uint32_t size)
{
    register void* a1 asm("a1") = memory;
    register uint32_t d0 asm("d0") = size;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(a1), "+r"(d0)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_FREE_MEM)
                 : "d1", "a0", "cc", "memory");
}

inline void* exec_find_task(const char* name)
{
    register const char* a1 asm("a1") = name;
    register uint32_t d0 asm("d0");
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(a1), "=r"(d0)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_FIND_TASK)
                 : "d1", "a0", "cc", "memory");
    return reinterpret_cast<void*>(d0);
}

inline uint32_t exec_set_signal(uint32_t newSignals, uint32_t mask)
{
    register uint32_t d0 asm("d0") = newSignals;
    register uint32_t d1 asm("d1") = mask;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(d0), "+r"(d1)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_SET_SIGNAL)
                 : "a0", "a1", "cc", "memory");
    return d0;
}

inline uint32_t exec_wait(uint32_t signals)
{
    register uint32_t d0 asm("d0") = signals;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(d0)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_WAIT)
                 : "d1", "a0", "a1", "cc", "memory");
    return d0;
}

inline int8_t exec_alloc_signal(int32_t signal)
{
    register int32_t d0 asm("d0") = signal;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(d0)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_ALLOC_SIGNAL)
                 : "d1", "a0", "a1", "cc", "memory");
    return static_cast<int8_t>(d0);
}

inline void exec_free_signal(int32_t signal)
{
    register int32_t d0 asm("d0") = signal;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(d0)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_FREE_SIGNAL)
                 : "d1", "a0", "a1", "cc", "memory");
}

inline int8_t exec_open_device(const char* name, uint32_t unit, IOStdReq* request, uint32_t flags)
{
    register const char* a0 asm("a0") = name;
    register uint32_t d0 asm("d0") = unit;
    register IOStdReq* a1 asm("a1") = request;
    register uint32_t d1 asm("d1") = flags;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(a0), "+r"(d0), "+r"(a1), "+r"(d1)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_OPEN_DEVICE)
                 : "cc", "memory");
    return static_cast<int8_t>(d0);
}

// The calls that take one request in A1.
#define TOVREL_IO_CALL(function, lvoName)                                          \
    inline uint32_t function(IOStdReq* request)                                    \
    {                                                                              \
        register IOStdReq* a1 asm("a1") = request;                                 \
        register uint32_t d0 asm("d0");                                            \
        asm volatile(TOVREL_LIBCALL(%c[lvo])                                       \
                     : "+r"(a1), "=r"(d0)                                          \
                     : [base] "a"(exec_base()), [lvo] "i"(lvoName)                 \
                     : "d1", "a0", "cc", "memory");                                \
        return d0;                                                                 \
    }
TOVREL_IO_CALL(exec_close_device, LVO_CLOSE_DEVICE)
TOVREL_IO_CALL(exec_do_io, LVO_DO_IO)
TOVREL_IO_CALL(exec_send_io, LVO_SEND_IO)
TOVREL_IO_CALL(exec_check_io, LVO_CHECK_IO)
TOVREL_IO_CALL(exec_wait_io, LVO_WAIT_IO)
TOVREL_IO_CALL(exec_abort_io, LVO_ABORT_IO)
#undef TOVREL_IO_CALL

inline void* exec_open_resource(const char* name)
{
    register const char* a1 asm("a1") = name;
    register uint32_t d0 asm("d0");
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(a1), "=r"(d0)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_OPEN_RESOURCE)
                 : "d1", "a0", "cc", "memory");
    return reinterpret_cast<void*>(d0);
}

inline Interrupt* exec_set_int_vector(uint32_t number, Interrupt* interrupt)
{
    register uint32_t d0 asm("d0") = number;
    register Interrupt* a1 asm("a1") = interrupt;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(d0), "+r"(a1)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_SET_INT_VECTOR)
                 : "d1", "a0", "cc", "memory");
    return reinterpret_cast<Interrupt*>(d0);
}

inline void exec_forbid()
{
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 :
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_FORBID)
                 : "d0", "d1", "a0", "a1", "cc", "memory");
}

inline void exec_permit()
{
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 :
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_PERMIT)
                 : "d0", "d1", "a0", "a1", "cc", "memory");
}

#define TOVREL_INT_SERVER_CALL(function, lvoName)                                  \
    inline void function(uint32_t number, Interrupt* interrupt)                    \
    {                                                                              \
        register uint32_t d0 asm("d0") = number;                                   \
        register Interrupt* a1 asm("a1") = interrupt;                              \
        asm volatile(TOVREL_LIBCALL(%c[lvo])                                       \
                     : "+r"(d0), "+r"(a1)                                          \
                     : [base] "a"(exec_base()), [lvo] "i"(lvoName)                 \
                     : "d1", "a0", "cc", "memory");                                \
    }
TOVREL_INT_SERVER_CALL(exec_add_int_server, LVO_ADD_INT_SERVER)
TOVREL_INT_SERVER_CALL(exec_rem_int_server, LVO_REM_INT_SERVER)
#undef TOVREL_INT_SERVER_CALL

// Call under Forbid.
inline Node* exec_find_name(List* list, const char* name)
{
    register List* a0 asm("a0") = list;
    register const char* a1 asm("a1") = name;
    register uint32_t d0 asm("d0");
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(a0), "+r"(a1), "=r"(d0)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_FIND_NAME)
                 : "d1", "cc", "memory");
    return reinterpret_cast<Node*>(d0);
}

// Asks an unused device to expunge itself.
inline void exec_rem_device(void* device)
{
    register void* a1 asm("a1") = device;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(a1)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_REM_DEVICE)
                 : "d0", "d1", "a0", "cc", "memory");
}

inline void exec_put_msg(MsgPort* port, Message* message)
{
    register MsgPort* a0 asm("a0") = port;
    register Message* a1 asm("a1") = message;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(a0), "+r"(a1)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_PUT_MSG)
                 : "d0", "d1", "cc", "memory");
}

inline Message* exec_get_msg(MsgPort* port)
{
    register MsgPort* a0 asm("a0") = port;
    register uint32_t d0 asm("d0");
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(a0), "=r"(d0)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_GET_MSG)
                 : "d1", "a1", "cc", "memory");
    return reinterpret_cast<Message*>(d0);
}

inline void exec_wait_port(MsgPort* port)
{
    register MsgPort* a0 asm("a0") = port;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(a0)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_WAIT_PORT)
                 : "d0", "d1", "a1", "cc", "memory");
}

// Callable from an interrupt handler.
inline void exec_signal(void* task, uint32_t signals)
{
    register void* a1 asm("a1") = task;
    register uint32_t d0 asm("d0") = signals;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(a1), "+r"(d0)
                 : [base] "a"(exec_base()), [lvo] "i"(LVO_SIGNAL)
                 : "d1", "a0", "cc", "memory");
}

// Returns 0 when the unit is now ours, else the name of its owner.
inline const char* misc_alloc_resource(void* miscBase, uint32_t unit, const char* name)
{
    register uint32_t d0 asm("d0") = unit;
    register const char* a1 asm("a1") = name;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(d0), "+r"(a1)
                 : [base] "a"(miscBase), [lvo] "i"(LVO_ALLOC_MISC_RESOURCE)
                 : "d1", "a0", "cc", "memory");
    return reinterpret_cast<const char*>(d0);
}

inline void misc_free_resource(void* miscBase, uint32_t unit)
{
    register uint32_t d0 asm("d0") = unit;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(d0)
                 : [base] "a"(miscBase), [lvo] "i"(LVO_FREE_MISC_RESOURCE)
                 : "d1", "a0", "a1", "cc", "memory");
}

inline int32_t dos_open(void* dosBase, const char* name, int32_t mode)
{
    register const char* d1 asm("d1") = name;
    register int32_t d2 asm("d2") = mode;
    register int32_t d0 asm("d0");
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(d1), "+r"(d2), "=r"(d0)
                 : [base] "a"(dosBase), [lvo] "i"(LVO_DOS_OPEN)
                 : "a0", "a1", "cc", "memory");
    return d0;
}

inline void dos_close(void* dosBase, int32_t file)
{
    register int32_t d1 asm("d1") = file;
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(d1)
                 : [base] "a"(dosBase), [lvo] "i"(LVO_DOS_CLOSE)
                 : "d0", "a0", "a1", "cc", "memory");
}

// Read, Write and Seek take three arguments in D1, D2, D3.
#define TOVREL_DOS_CALL3(function, lvoName, Type2)                                 \
    inline int32_t function(void* dosBase, int32_t file, Type2 argument2, int32_t argument3) \
    {                                                                              \
        register int32_t d1 asm("d1") = file;                                      \
        register Type2 d2 asm("d2") = argument2;                                   \
        register int32_t d3 asm("d3") = argument3;                                 \
        register int32_t d0 asm("d0");                                             \
        asm volatile(TOVREL_LIBCALL(%c[lvo])                                       \
                     : "+r"(d1), "+r"(d2), "+r"(d3), "=r"(d0)                      \
                     : [base] "a"(dosBase), [lvo] "i"(lvoName)                     \
                     : "a0", "a1", "cc", "memory");                                \
        return d0;                                                                 \
    }
TOVREL_DOS_CALL3(dos_read, LVO_DOS_READ, void*)
TOVREL_DOS_CALL3(dos_write, LVO_DOS_WRITE, const void*)
TOVREL_DOS_CALL3(dos_seek, LVO_DOS_SEEK, int32_t)
#undef TOVREL_DOS_CALL3

inline bool dos_delete_file(void* dosBase, const char* name)
{
    register const char* d1 asm("d1") = name;
    register int32_t d0 asm("d0");
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(d1), "=r"(d0)
                 : [base] "a"(dosBase), [lvo] "i"(LVO_DOS_DELETE_FILE)
                 : "a0", "a1", "cc", "memory");
    return d0 != 0;
}

inline bool dos_rename(void* dosBase, const char* from, const char* to)
{
    register const char* d1 asm("d1") = from;
    register const char* d2 asm("d2") = to;
    register int32_t d0 asm("d0");
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(d1), "+r"(d2), "=r"(d0)
                 : [base] "a"(dosBase), [lvo] "i"(LVO_DOS_RENAME)
                 : "a0", "a1", "cc", "memory");
    return d0 != 0;
}

// The error code of the last call that failed (ERROR_OBJECT_NOT_FOUND, ...).
inline int32_t dos_io_err(void* dosBase)
{
    register int32_t d0 asm("d0");
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "=r"(d0)
                 : [base] "a"(dosBase), [lvo] "i"(LVO_DOS_IO_ERR)
                 : "d1", "a0", "a1", "cc", "memory");
    return d0;
}

// The handler process's port of a device name such as "DF0:", or 0.
inline MsgPort* dos_device_proc(void* dosBase, const char* name)
{
    register const char* d1 asm("d1") = name;
    register uint32_t d0 asm("d0");
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "+r"(d1), "=r"(d0)
                 : [base] "a"(dosBase), [lvo] "i"(LVO_DOS_DEVICE_PROC)
                 : "a0", "a1", "cc", "memory");
    return reinterpret_cast<MsgPort*>(d0);
}

inline int32_t dos_output(void* dosBase)
{
    register int32_t d0 asm("d0");
    asm volatile(TOVREL_LIBCALL(%c[lvo])
                 : "=r"(d0)
                 : [base] "a"(dosBase), [lvo] "i"(LVO_DOS_OUTPUT)
                 : "d1", "a0", "a1", "cc", "memory");
    return d0;
}
