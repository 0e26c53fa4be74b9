// The table of service counters in the server's shared segment: a fixed number of rows, one per
// service library, claimed by name from any thread of any child and added to with atomics.
#pragma once

#include <apr_atomic.h>

enum CounterField {
    kRequests,
    kSoapFaults,
    kHttpErrors,
    kBytesIn,
    kBytesOut,
    kServeMicroseconds,
    kServeMaxMicroseconds,
    kOverBudget,  // POSTs answered 503 because the child's request bytes in flight were at their bound
    kCounterFields
};

// The figures of one operation of a library: its exchanges, those answered with a SOAP fault or an HTTP
// error status, and the time in soap_serve.
enum OperationField { kOperationRequests, kOperationFaults, kOperationMicroseconds, kOperationFields };

// One operation's row, claimed by name as a library's row is.
struct OperationRow {
    volatile apr_uint32_t state;  // 0 free, 1 being named, 2 named
    apr_uint32_t unused;
    char name[64];
    volatile apr_uint64_t field[kOperationFields];
};

// Operations per library with a row of their own; the rest share the library's "other" row.
constexpr int kOperationRows = 16;

// One library's row. The name is written once, by the process that claims the slot, before its state
// becomes named; a name is never changed afterwards.
struct CounterSlot {
    volatile apr_uint32_t state;  // 0 free, 1 being named, 2 named
    apr_uint32_t unused;
    char name[256];
    volatile apr_uint64_t field[kCounterFields];
    OperationRow operation[kOperationRows];
    OperationRow other_operations;
};

// A fixed number of named rows, then one row for every library beyond them (or whose path does not
// fit a row's name).
constexpr int kCounterSlots = 64;
struct CounterTable {
    apr_uint32_t layout;  // kCounterLayout once set up
    apr_uint32_t slot_count;
    CounterSlot slot[kCounterSlots];
    CounterSlot others;
};
constexpr apr_uint32_t kCounterLayout = 0x47530003;

// One exchange's figures.
struct ExchangeFigures {
    bool soap_fault;
    bool http_error;
    apr_uint64_t bytes_in;
    apr_uint64_t bytes_out;
    apr_uint64_t serve_microseconds;
    bool over_budget;
};

// Sets up a zero-filled table in memory of sizeof(CounterTable) bytes.
void counter_table_init(CounterTable* table);
// The row of the library with that path: its named slot, a newly claimed one, or the others row when
// every slot is taken or the path does not fit. Safe from any thread of any process.
CounterSlot* counter_slot(CounterTable* table, const char* library);
void counter_add(CounterSlot* slot, const ExchangeFigures& figures);
// The row of a library's operation: its named row; a newly claimed one when may_claim (the library
// answered it) and a row is free; else the library's other row. So only names a library answered take
// rows, and at most kOperationRows of them.
OperationRow* operation_row(CounterSlot* slot, const char* operation, bool may_claim);
void operation_add(OperationRow* row, bool failed, apr_uint64_t serve_microseconds);
// How an ended exchange counts: a SOAP fault is a 500 answer after soap_serve left a gSOAP error that
// is not an HTTP status, or an exchange a bound ended; an HTTP error answer is any other status of 400
// or more.
ExchangeFigures classify_exchange(int status, int soap_error, bool served, bool ended_by_bound, apr_uint64_t bytes_in,
                                  apr_uint64_t bytes_out, apr_uint64_t serve_microseconds);

// The table of this process (null before the server has made its segment, as in processes outside
// httpd: nothing is then noted or counted).
CounterTable* counter_table();
void set_counter_table(CounterTable* table);
