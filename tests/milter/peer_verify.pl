#!/usr/bin/perl
# Verifies messages with libmail-dkim-perl (Mail::DKIM), every DKIM-Signature of each:
#
#   peer_verify.pl KEYTABLE MESSAGE...
#
# KEYTABLE holds lines "NAME<TAB>RECORD" (NAME as "selector._domainkey.domain"). For each message
# one line per signature, top first: "MESSAGE<TAB>DOMAIN<TAB>SELECTOR<TAB>RESULT<TAB>DETAIL", RESULT
# Mail::DKIM's word (pass, fail, invalid, temperror, none). Keys come from the table through a
# stand-in resolver handed to Mail::DKIM::DNS::resolver(): nothing goes to the network.
use strict;
use warnings;

use Mail::DKIM::Verifier;
use Net::DNS;

package TableResolver;

sub new {
  my ($class, $records) = @_;
  return bless { records => $records, error => 'NOERROR' }, $class;
}

sub send {
  my ($self, $name, $type) = @_;
  $type //= 'A';
  my $packet = Net::DNS::Packet->new($name, $type, 'IN');
  $packet->header->qr(1);
  my $record = $self->{records}{lc $name};
  if (defined $record && uc $type eq 'TXT') {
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

package main;

my ($table_path, @messages) = @ARGV;
die "usage: peer_verify.pl KEYTABLE MESSAGE...\n" unless defined $table_path && @messages;
my %records;
open(my $table, '<:raw', $table_path) or die "cannot read $table_path: $!\n";
while (my $line = <$table>) {
  $line =~ s/\r?\n\z//;
  next unless length $line;
  my ($name, $record) = split /\t/, $line, 2;
  $records{lc $name} = $record;
}
close $table;
Mail::DKIM::DNS::resolver(TableResolver->new(\%records));

for my $path (@messages) {
  my $verifier = Mail::DKIM::Verifier->new();
  open(my $in, '<:raw', $path) or die "cannot read $path: $!\n";
  while (my $line = <$in>) {
    $line =~ s/\r?\n\z/\r\n/;  # delivered mail is stored with LF line endings
    $verifier->PRINT($line);
  }
  close $in;
  $verifier->CLOSE;
  my @signatures = grep { !$_->isa('Mail::DKIM::DkSignature') } $verifier->signatures;
  print join("\t", $path, '', '', 'none', 'no signature'), "\n" unless @signatures;
  for my $signature (@signatures) {
    my $detail = $signature->result_detail // '';
    $detail =~ s/\s+/ /g;
    print join("\t", $path, $signature->domain // '', $signature->selector // '', $signature->result // '', $detail), "\n";
  }
}
