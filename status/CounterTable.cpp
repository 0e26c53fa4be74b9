// The counter table's rows: claimed once per library name, then added to with APR's atomics (lock-free
// here, so they work across processes on a shared mapping).
#include "status/CounterTable.h"

#include <sched.h>

#include <cstring>

#include <httpd.h>

namespace {

// Gives each library name one row of a shared table and adds the figures of ended exchanges to it.
// A caller sets the table up once with counter_table_init and publishes it through
// set_counter_table. For each exchange it then builds figures with classify_exchange, finds the
// row with counter_slot and passes both to counter_add. A row's state moves from 0 to 1 to 2, and
// its name is compared only at 2.
CounterTable* g_table = nullptr;

}  // namespace

void counter_table_init(CounterTable* table)
{
    table->slot_count = kCounterSlots;
    table->layout = kCounterLayout;
}

namespace {

// The row of rows[0..count) named name: found, or claimed when claim is set and one is free; null else.
// Rows are claimed in order and never freed, so the named ones come first.
template <typename Row>
Row* named_row(Row* rows, int count, const char* name, bool claim)
{
    const size_t length = strlen(name);
    if (length >= sizeof(rows[0].name))
        return nullptr;
    for (int i = 0; i < count; ++i) {
        Row* row = &rows[i];
        apr_uint32_t state = apr_atomic_read32(&row->state);
        if (state == 0) {
            if (!claim)
                return nullptr;
            if (apr_atomic_cas32(&row->state, 1, 0) == 0) {
                memcpy(row->name, name, length + 1);
                apr_atomic_set32(&row->state, 2);
                return row;
            }
            state = apr_atomic_read32(&row->state);
        }
        // Another process is writing this row's name. A process killed in those few instructions
        // would leave it unnamed for good: after a bounded wait the row is passed over.
        for (int waits = 0; state == 1 && waits < 10000; ++waits) {
            sched_yield();
            state = apr_atomic_read32(&row->state);
        }
        if (state == 2 && strcmp(row->name, name) == 0)
            return row;
    }
    return nullptr;
}

}  // namespace

CounterSlot* counter_slot(CounterTable* table, const char* library)
{
    CounterSlot* slot = named_row(table->slot, kCounterSlots, library, true);
    return slot != nullptr ? slot : &table->others;
}

OperationRow* operation_row(CounterSlot* slot, const char* operation, bool may_claim)
{
    if (operation == nullptr || *operation == '\0')
        return &slot->other_operations;
    OperationRow* row = named_row(slot->operation, kOperationRows, operation, may_claim);
    return row != nullptr ? row : &slot->other_operations;
}

void operation_add(OperationRow* row, bool failed, apr_uint64_t serve_microseconds)
{
    apr_atomic_inc64(&row->field[kOperationRequests]);
    if (failed)
        apr_atomic_inc64(&row->field[kOperationFaults]);
    apr_atomic_add64(&row->field[kOperationMicroseconds], serve_microseconds);
}

void counter_add(CounterSlot* slot, const ExchangeFigures& figures)
{
    apr_atomic_inc64(&slot->field[kRequests]);
    if (figures.soap_fault)
        apr_atomic_inc64(&slot->field[kSoapFaults]);
    if (figures.http_error)
        apr_atomic_inc64(&slot->field[kHttpErrors]);
    if (figures.over_budget)
        apr_atomic_inc64(&slot->field[kOverBudget]);
    apr_atomic_add64(&slot->field[kBytesIn], figures.bytes_in);
    apr_atomic_add64(&slot->field[kBytesOut], figures.bytes_out);
    apr_atomic_add64(&slot->field[kServeMicroseconds], figures.serve_microseconds);
    apr_uint64_t longest = apr_atomic_read64(&slot->field[kServeMaxMicroseconds]);
    // With 500 stored and 800 to record, a swap that finds 900 ends the loop and keeps 900.
    while (figures.serve_microseconds > longest) {
        const apr_uint64_t seen =
            apr_atomic_cas64(&slot->field[kServeMaxMicroseconds], figures.serve_microseconds, longest);
        if (seen == longest)
            break;
        longest = seen;
    }
}

ExchangeFigures classify_exchange(int status, int soap_error, bool served, bool ended_by_bound, apr_uint64_t bytes_in,
                                  apr_uint64_t bytes_out, apr_uint64_t serve_microseconds)
{
    ExchangeFigures figures{};
    const bool http_status_error = soap_error >= 400 && soap_error <= 599;
    // An error of 404 left by soap_serve is an HTTP status, so it never makes a SOAP fault by
    // itself.
    figures.soap_fault =
        ended_by_bound || (served && soap_error != 0 && !http_status_error && status == HTTP_INTERNAL_SERVER_ERROR);
    // The two kinds exclude each other, so one exchange is never counted under both.
    figures.http_error = !figures.soap_fault && status >= 400;
    figures.bytes_in = bytes_in;
    figures.bytes_out = bytes_out;
    figures.serve_microseconds = serve_microseconds;
    return figures;
}

CounterTable* counter_table()
{
    return g_table;
}

void set_counter_table(CounterTable* table)
{
    g_table = table;
}
