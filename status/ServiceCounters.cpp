// Counters of the SOAP exchanges per service library. The table lives in one anonymous shared
// memory segment that the parent makes before it starts any child (post_config), so every child
// inherits the same mapping and adds to it with atomic operations; mod_status's hook shows it.
//
// The segment belongs to the parent process's own pool and its handle is kept in httpd's retained
// data, so it outlives graceful and plain restarts: the figures run from the server's start, old
// children that finish their requests after a graceful restart still add to the same rows, and a row
// stays when its library leaves the configuration.
#include "status/ServiceCounters.h"

#include <cstring>

#include <httpd.h>
#include <apr_optional_hooks.h>
#include <apr_shm.h>
#include <apr_strings.h>
#include <http_config.h>
#include <http_protocol.h>
#include <mod_status.h>

#include "platform/vtlCore.h"
#include "status/CounterTable.h"
#include "status/Exchange.h"

namespace {

const char kRetainedKey[] = "mod_apache2gsoap:service-counters";

// What survives a restart in the parent: the segment and its size.
struct RetainedCounters {
    apr_shm_t* segment;
    apr_size_t size;
};

apr_uint64_t read_field(CounterSlot* slot, CounterField field)
{
    return apr_atomic_read64(&slot->field[field]);
}

// A path as one line of the machine-readable page: control bytes would break its Key: value lines.
const char* one_line(apr_pool_t* pool, const char* text)
{
    char* copy = apr_pstrdup(pool, text);
    for (char* p = copy; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
            *p = '?';
    return copy;
}

apr_uint64_t read_operation(OperationRow* row, OperationField field)
{
    return apr_atomic_read64(&row->field[field]);
}

bool operation_named(OperationRow* row)
{
    return apr_atomic_read32(&row->state) == 2;
}

// Each operation of the library with a row, then the other row when it has counted any.
template <typename Write>
void for_each_operation(CounterSlot* slot, Write write)
{
    for (int i = 0; i < kOperationRows; ++i) {
        if (operation_named(&slot->operation[i]))
            write(slot->operation[i].name, &slot->operation[i]);
    }
    if (read_operation(&slot->other_operations, kOperationRequests) != 0)
        write("(other)", &slot->other_operations);
}

void write_auto_operations(request_rec* r, const char* key, CounterSlot* slot)
{
    for_each_operation(slot, [r, key](const char* name, OperationRow* row) {
        ap_rprintf(r,
                   "GSoapLibrary[%s]Operation[%s]Requests: %" APR_UINT64_T_FMT
                   "\nGSoapLibrary[%s]Operation[%s]Faults: "
                   "%" APR_UINT64_T_FMT "\nGSoapLibrary[%s]Operation[%s]ServeMicroseconds: %" APR_UINT64_T_FMT "\n",
                   key, name, read_operation(row, kOperationRequests), key, name, read_operation(row, kOperationFaults),
                   key, name, read_operation(row, kOperationMicroseconds));
    });
}

void write_html_operations(request_rec* r, const char* library, CounterSlot* slot)
{
    for_each_operation(slot, [r, library](const char* name, OperationRow* row) {
        ap_rprintf(r,
                   "<tr><td>%s</td><td>%s</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT
                   "</td><td>%.3f</td></tr>\n",
                   ap_escape_html(r->pool, library), ap_escape_html(r->pool, name),
                   read_operation(row, kOperationRequests), read_operation(row, kOperationFaults),
                   static_cast<double>(read_operation(row, kOperationMicroseconds)) / 1000.0);
    });
}

void write_auto_row(request_rec* r, const char* key, const char* name, CounterSlot* slot)
{
    static const char* const kFieldKeys[kCounterFields] = {
        "Requests", "SoapFaults",        "HttpErrors",           "BytesIn",
        "BytesOut", "ServeMicroseconds", "ServeMaxMicroseconds", "OverBudget",
    };
    ap_rprintf(r, "GSoapLibrary[%s]Path: %s\n", key, one_line(r->pool, name));
    for (int f = 0; f < kCounterFields; ++f)
        ap_rprintf(r, "GSoapLibrary[%s]%s: %" APR_UINT64_T_FMT "\n", key, kFieldKeys[f],
                   read_field(slot, static_cast<CounterField>(f)));
    write_auto_operations(r, key, slot);
}

void write_html_row(request_rec* r, const char* name, CounterSlot* slot)
{
    ap_rprintf(r,
               "<tr><td>%s</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT
               "</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT
               "</td><td>%.3f</td><td>%.3f</td><td>%" APR_UINT64_T_FMT "</td></tr>\n",
               ap_escape_html(r->pool, name), read_field(slot, kRequests), read_field(slot, kSoapFaults),
               read_field(slot, kHttpErrors), read_field(slot, kBytesIn), read_field(slot, kBytesOut),
               static_cast<double>(read_field(slot, kServeMicroseconds)) / 1000.0,
               static_cast<double>(read_field(slot, kServeMaxMicroseconds)) / 1000.0, read_field(slot, kOverBudget));
}

bool named(CounterSlot* slot)
{
    return apr_atomic_read32(&slot->state) == 2;
}

extern "C" int gsoap_status_hook(request_rec* r, int flags)
{
    CounterTable* table = counter_table();
    if (table == nullptr)
        return OK;
    const bool others_used = read_field(&table->others, kRequests) != 0;
    if (flags & AP_STATUS_SHORT) {
        int rows = 0;
        for (int i = 0; i < kCounterSlots; ++i) {
            if (!named(&table->slot[i]))
                continue;
            write_auto_row(r, apr_itoa(r->pool, i), table->slot[i].name, &table->slot[i]);
            ++rows;
        }
        if (others_used)
            write_auto_row(r, "others", "(libraries beyond the slots)", &table->others);
        ap_rprintf(r, "GSoapLibraries: %d\nGSoapLibrarySlots: %d\n", rows, kCounterSlots);
        return OK;
    }
    ap_rputs("<hr />\n<h2>SOAP service libraries</h2>\n", r);
    ap_rputs(
        "<table border=\"0\"><tr><th>Library</th><th>Requests</th><th>SOAP faults</th>"
        "<th>HTTP errors</th><th>Bytes in</th><th>Bytes out</th><th>soap_serve ms</th>"
        "<th>Longest ms</th><th>503 over budget</th></tr>\n",
        r);
    for (int i = 0; i < kCounterSlots; ++i)
        if (named(&table->slot[i]))
            write_html_row(r, table->slot[i].name, &table->slot[i]);
    if (others_used)
        write_html_row(r, "(libraries beyond the slots)", &table->others);
    ap_rputs("</table>\n", r);
    ap_rputs(
        "<h3>SOAP operations</h3>\n<table border=\"0\"><tr><th>Library</th><th>Operation</th><th>Requests</th>"
        "<th>Faults</th><th>soap_serve ms</th></tr>\n",
        r);
    for (int i = 0; i < kCounterSlots; ++i)
        if (named(&table->slot[i]))
            write_html_operations(r, table->slot[i].name, &table->slot[i]);
    if (others_used)
        write_html_operations(r, "(libraries beyond the slots)", &table->others);
    ap_rputs("</table>\n", r);
    return OK;
}

extern "C" int gsoap_status_post_config(apr_pool_t*, apr_pool_t*, apr_pool_t*, server_rec* server)
{
    RetainedCounters* retained = static_cast<RetainedCounters*>(ap_retained_data_get(kRetainedKey));
    if (retained == nullptr) {
        retained = static_cast<RetainedCounters*>(ap_retained_data_create(kRetainedKey, sizeof(RetainedCounters)));
        retained->segment = nullptr;
        retained->size = 0;
    }
    // A module of another build, loaded at a restart, may lay the table out differently.
    const bool reusable =
        retained->segment != nullptr && retained->size == sizeof(CounterTable) &&
        static_cast<const CounterTable*>(apr_shm_baseaddr_get(retained->segment))->layout == kCounterLayout;
    if (!reusable) {
        apr_shm_t* segment = nullptr;
        apr_status_t status = apr_shm_create(&segment, sizeof(CounterTable), nullptr, server->process->pool);
        if (status != APR_SUCCESS) {
            // The server runs on without counters rather than not at all.
            vtl::Exception::warn(W16("gsoap_status_post_config: no shared memory for the service counters (APR "
                                     "status %d); /server-status shows none"),
                                 static_cast<int>(status));
            set_counter_table(nullptr);
            return OK;
        }
        CounterTable* table = static_cast<CounterTable*>(apr_shm_baseaddr_get(segment));
        memset(table, 0, sizeof(CounterTable));
        counter_table_init(table);
        retained->segment = segment;
        retained->size = sizeof(CounterTable);
    }
    set_counter_table(static_cast<CounterTable*>(apr_shm_baseaddr_get(retained->segment)));
    return OK;
}

extern "C" int gsoap_status_log_transaction(request_rec* r)
{
    CounterTable* table = counter_table();
    const ExchangeNote* note = table != nullptr ? exchange_note(r) : nullptr;
    if (note == nullptr)
        return DECLINED;
    const apr_uint64_t bytes_in = r->read_length > 0 ? static_cast<apr_uint64_t>(r->read_length) : 0;
    const apr_uint64_t bytes_out = r->bytes_sent > 0 ? static_cast<apr_uint64_t>(r->bytes_sent) : 0;
    ExchangeFigures figures = classify_exchange(r->status, note->soap_error, note->served, note->ended_by_bound,
                                                bytes_in, bytes_out, note->serve_microseconds);
    figures.over_budget = note->over_budget;
    CounterSlot* slot = counter_slot(table, note->library != nullptr ? note->library : "(no service library)");
    counter_add(slot, figures);
    // Exchanges the library served: under their operation's row, or the other row.
    if (note->served || note->ended_by_bound)
        operation_add(operation_row(slot, note->operation, note->operation_answered),
                      figures.soap_fault || figures.http_error, note->serve_microseconds);
    return DECLINED;
}

}  // namespace

void gsoap_register_status_hooks()
{
    ap_hook_post_config(gsoap_status_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_log_transaction(gsoap_status_log_transaction, nullptr, nullptr, APR_HOOK_MIDDLE);
    APR_OPTIONAL_HOOK(ap, status_hook, gsoap_status_hook, nullptr, nullptr, APR_HOOK_MIDDLE);
}
