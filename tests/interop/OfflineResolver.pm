# A stand-in resolver for Mail::DKIM: answers TXT questions from a key table, NXDOMAIN for every
# other name, so that nothing goes to the network. Used by the interop driver (peer_perl.pl) and
# the milter tests' verifier (tests/milter/peer_verify.pl).
#
#   Mail::DKIM::DNS::resolver(OfflineResolver->from_table($path));
#
# The key table holds lines "NAME<TAB>RECORD" (NAME as "selector._domainkey.domain").
package OfflineResolver;

use strict;
use warnings;

use Net::DNS;

sub new {
  my ($class, $records) = @_;
  return bless { records => $records, error => 'NOERROR' }, $class;
}

sub from_table {
  my ($class, $path) = @_;
  my %records;
  open(my $table, '<:raw', $path) or die "cannot read $path: $!\n";
  while (my $line = <$table>) {
    $line =~ s/\r?\n\z//;
    next unless length $line;
    my ($name, $record) = split /\t/, $line, 2;
    $records{lc $name} = $record;
  }
  close $table;
  return $class->new(\%records);
}

sub send {
  my ($self, $name, $type) = @_;
  $type //= 'A';
  my $packet = Net::DNS::Packet->new($name, $type, 'IN');
  $packet->header->qr(1);
  my $record = $self->{records}{lc $name};
  if (defined $record && uc $type eq 'TXT') {
    # A TXT record is a list of strings of at most 255 bytes each.
    my @strings = unpack('(a255)*', $record);
    $packet->push(answer => Net::DNS::RR->new(
      name => $name, type => 'TXT', class => 'IN', ttl => 300, txtdata => [@strings]));
    $self->{error} = 'NOERROR';
  } else {
    $packet->header->rcode('NXDOMAIN');
    $self->{error} = 'NXDOMAIN';
  }
  return $packet;
}

sub query { my $self = shift; return $self->send(@_); }
sub errorstring { return $_[0]{error}; }

1;
