# Perl's SOAP::Lite, its stubs made by service() from the relayed WSDL: perl perl_client.pl WSDL_URL
# CA_FILE CASE, the echo's text on standard input. Writes the answer (or "fault:" and the faultstring)
# to standard output as it came.
use strict;
use warnings;
use Encode qw(decode encode);

my ($wsdl, $ca, $case) = @ARGV;
# LWP takes its authority from here for every agent, the one that reads the WSDL included; only the
# demo CA is trusted.
$ENV{PERL_LWP_SSL_CA_FILE} = $ca;
$ENV{PERL_LWP_SSL_VERIFY_HOSTNAME} = 1;
require SOAP::Lite;

my $service = SOAP::Lite->service($wsdl);
$service->on_fault(sub {
    my ($soap, $result) = @_;
    die ref $result ? "fault:" . $result->faultstring . "\n" : "transport: " . $soap->transport->status . "\n";
});

my $out = eval {
    if ($case eq 'add') {
        $service->add(20, 22);
    } elsif ($case eq 'echo') {
        local $/;
        my $text = decode('UTF-8', scalar <STDIN>, Encode::FB_CROAK);
        $service->echo($text);
    } elsif ($case eq 'divide') {
        $service->divide(1, 0);
    } else {
        die "unknown case $case\n";
    }
};
if (!defined $out) {
    die $@ unless $@ =~ /^fault:/;
    chomp($out = $@);
}
binmode STDOUT;
print encode('UTF-8', $out);
