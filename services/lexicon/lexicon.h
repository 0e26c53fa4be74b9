// The Lexicon service: word operations in namespaces of its own, beside the Calculator.

//gsoap lex    service name:      Lexicon
//gsoap lex    service style:     document
//gsoap lex    service encoding:  literal
//gsoap lex    service namespace: urn:lexicon.example:words
//gsoap lex    service location:  http://localhost/lexicon/soap
//gsoap lex    schema namespace:  urn:lexicon.example:words

#import "stl.h"

//gsoap lex service method-documentation: reverse The text with its bytes in reverse order.
int lex__reverse(std::string text, struct lex__reverseResponse { std::string text; }& response);
//gsoap lex service method-documentation: count The number of blank-separated words in the text.
int lex__count(std::string text, int* words);
