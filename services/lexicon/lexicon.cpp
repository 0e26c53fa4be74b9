// The Lexicon service library.
#include <algorithm>

#include "soapH.h"
#include "Lexicon.nsmap"

#include "ServiceSupport.h"

extern "C" void apache_init_soap_interface(ServiceInterface* slots)
{
    service_support_fill(slots);
}

int lex__reverse(struct soap*, std::string text, struct lex__reverseResponse& response)
{
    std::reverse(text.begin(), text.end());
    response.text.swap(text);
    return SOAP_OK;
}

// Counts the steps from blank to non-blank, so runs of blanks and blanks at either end add
// nothing: " a  b " gives 2, and an empty or all-blank text gives 0.
int lex__count(struct soap*, std::string text, int* words)
{
    *words = 0;
    bool in_word = false;
    for (char c : text) {
        bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!blank && !in_word)
            ++*words;
        in_word = !blank;
    }
    return SOAP_OK;
}
