// The note of a SOAP exchange, kept in the request pool until the request ends.
#include "status/Exchange.h"

#include "status/CounterTable.h"

namespace {

const char kNoteKey[] = "apache2gsoap:exchange";

ExchangeNote* note_of(request_rec* r, bool create)
{
    void* data = nullptr;
    apr_pool_userdata_get(&data, kNoteKey, r->pool);
    if (data == nullptr && create) {
        data = apr_pcalloc(r->pool, sizeof(ExchangeNote));
        apr_pool_userdata_setn(data, kNoteKey, nullptr, r->pool);
    }
    return static_cast<ExchangeNote*>(data);
}

}  // namespace

void count_soap_exchange(request_rec* r, const char* library)
{
    if (counter_table() != nullptr)
        note_of(r, true)->library = library;
}

void note_soap_serve(request_rec* r, int soap_error, apr_uint64_t serve_microseconds)
{
    if (counter_table() == nullptr)
        return;
    ExchangeNote* note = note_of(r, true);
    note->served = true;
    note->soap_error = soap_error;
    note->serve_microseconds = serve_microseconds;
}

void note_bound_ended(request_rec* r)
{
    if (counter_table() != nullptr)
        note_of(r, true)->ended_by_bound = true;
}

void note_over_budget(request_rec* r)
{
    if (counter_table() != nullptr)
        note_of(r, true)->over_budget = true;
}

void note_operation(request_rec* r, const char* operation, bool answered)
{
    if (counter_table() == nullptr)
        return;
    ExchangeNote* note = note_of(r, true);
    note->operation = operation;
    note->operation_answered = answered;
}

const ExchangeNote* exchange_note(request_rec* r)
{
    return note_of(r, false);
}
