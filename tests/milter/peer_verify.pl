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
use FindBin;
use lib "$FindBin::Bin/../interop";
use OfflineResolver;

my ($table_path, @messages) = @ARGV;
die "usage: peer_verify.pl KEYTABLE MESSAGE...\n" unless defined $table_path && @messages;
Mail::DKIM::DNS::resolver(OfflineResolver->from_table($table_path));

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
