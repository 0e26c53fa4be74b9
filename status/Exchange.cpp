// The note of a SOAP exchange, kept in the request pool until the request ends.
#include "status/Exchange.h"

#include <http_config.h>

#include "status/CounterTable.h"

namespace {

const char kNoteKey[] = "apache2gsoap:exchange";
// The module whose slot of each request's configuration holds the note; null (outside httpd's module,
// as in the unit tests): the request pool's user data holds it.
module* g_note_module = nullptr;

ExchangeNote* slot_of(request_rec* r)
{
    return r->request_config != nullptr
               ? static_cast<ExchangeNote*>(ap_get_module_config(r->request_config, g_note_module))
               : nullptr;
}

// An internal redirect makes a request of the same pool: one note for the requests of a redirect chain,
// as the pool's user data had it.
ExchangeNote* chain_note(request_rec* r)
{
    for (request_rec* q = r; q != nullptr; q = q->prev) {
        if (ExchangeNote* note = slot_of(q))
            return note;
    }
    for (request_rec* q = r->next; q != nullptr; q = q->next) {
        if (ExchangeNote* note = slot_of(q))
            return note;
    }
    return nullptr;
}

ExchangeNote* note_of(request_rec* r, bool create)
{
    if (g_note_module != nullptr && r->request_config != nullptr) {
        ExchangeNote* note = chain_note(r);
        if (note == nullptr && create) {
            note = static_cast<ExchangeNote*>(apr_pcalloc(r->pool, sizeof(ExchangeNote)));
            ap_set_module_config(r->request_config, g_note_module, note);
        }
        return note;
    }
    void* data = nullptr;
    apr_pool_userdata_get(&data, kNoteKey, r->pool);
    if (data == nullptr && create) {
        data = apr_pcalloc(r->pool, sizeof(ExchangeNote));
        apr_pool_userdata_setn(data, kNoteKey, nullptr, r->pool);
    }
    return static_cast<ExchangeNote*>(data);
}

}  // namespace

void keep_exchange_notes_in(module* owner)
{
    g_note_module = owner;
}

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
