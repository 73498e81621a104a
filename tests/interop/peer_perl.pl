#!/usr/bin/perl
# Interop driver for libmail-dkim-perl (Mail::DKIM).
#
#   peer_perl.pl sign BATCH
#   peer_perl.pl verify KEYTABLE BATCH
#   peer_perl.pl verifyall KEYTABLE BATCH
#
# The batch and key-table formats and the result lines are those of every interop driver; see
# README.md in this directory. Signing prepends the folded DKIM-Signature fields (one per key of
# the case) to the unchanged message. Verification reports the first DKIM-Signature field of the
# message (verify) or every one (verifyall; "unsupported" for an algorithm Mail::DKIM cannot
# check). Keys come from the key table through a stand-in resolver handed to
# Mail::DKIM::DNS::resolver(), so nothing goes to the network.
use strict;
use warnings;

use Mail::DKIM::Signer;
use Mail::DKIM::TextWrap;
use Mail::DKIM::Verifier;
use FindBin;
use lib $FindBin::Bin;
use OfflineResolver;

sub result {
  my ($id, $status, $detail) = @_;
  $detail //= '';
  $detail =~ s/\s+/ /g;
  print "$id\t$status\t$detail\n";
}

sub read_batch {
  my ($path) = @_;
  open(my $batch, '<:raw', $path) or die "cannot read $path: $!\n";
  my @cases;
  while (my $line = <$batch>) {
    $line =~ s/\r?\n\z//;
    push @cases, [ split /\t/, $line, -1 ] if length $line;
  }
  close $batch;
  return @cases;
}

sub feed_file {
  my ($path, $consumer) = @_;
  open(my $in, '<:raw', $path) or die "cannot read $path: $!\n";
  my $block;
  while (1) {
    my $n = read($in, $block, 65536);
    die "cannot read $path: $!\n" unless defined $n;
    last if $n == 0;
    $consumer->PRINT($block);
  }
  close $in;
  $consumer->CLOSE;
}

# The fields Mail::DKIM signs unless told otherwise; each is switched off so that exactly the
# batch's header list is signed.
my @default_headers = qw(
  From Sender Reply-To Subject Date Message-ID To Cc MIME-Version Content-Type
  Content-Transfer-Encoding Content-ID Content-Description Resent-Date Resent-From Resent-Sender
  Resent-To Resent-Cc Resent-Message-ID In-Reply-To References List-Id List-Help List-Unsubscribe
  List-Subscribe List-Post List-Owner List-Archive);

sub sign_batch {
  my ($batch_path) = @_;
  for my $case (read_batch($batch_path)) {
    my ($id, $msg, $out, $keys, $domain, $selectors, $canon, $algs, $headers) = @$case;
    my $ok = eval {
      # One signature per item of the key, selector and algorithm lists; the first on top.
      my @keys = split /,/, $keys;
      my @selectors = split /,/, $selectors;
      my @algs = split /,/, $algs;
      die "the key, selector and algorithm lists differ in length\n"
        unless @keys == @selectors && @keys == @algs;
      my %count = map { lc($_) => 0 } @default_headers;
      $count{lc $_}++ for grep { length } split /:/, $headers;
      my @fields;
      for my $i (0 .. $#keys) {
        my $signer = Mail::DKIM::Signer->new(
          Algorithm => $algs[$i], Method => $canon, Domain => $domain, Selector => $selectors[$i],
          KeyFile => $keys[$i]);
        $signer->extended_headers(\%count);
        feed_file($msg, $signer);
        my $signature = $signer->signature or die "no signature produced\n";
        my $field = $signature->as_string;
        $field =~ s/\r?\n/\r\n/g;
        push @fields, $field;
      }
      open(my $o, '>:raw', $out) or die "cannot write $out: $!\n";
      print $o $_, "\r\n" for @fields;
      open(my $in, '<:raw', $msg) or die "cannot read $msg: $!\n";
      local $/ = \65536;
      print $o $_ while <$in>;
      close $in;
      close $o or die "cannot write $out: $!\n";
      1;
    };
    if ($ok) { result($id, 'pass'); } else { result($id, 'error', $@); }
  }
}

# The verdict on one signature: pass, unsupported (an algorithm Mail::DKIM cannot check) or fail.
sub verdict {
  my ($signature) = @_;
  return 'pass' if $signature->result eq 'pass';
  return 'unsupported' if ($signature->result_detail // '') =~ /unsupported algorithm/;
  return 'fail';
}

sub verify_batch {
  my ($table_path, $batch_path, $every) = @_;
  Mail::DKIM::DNS::resolver(OfflineResolver->from_table($table_path));

  for my $case (read_batch($batch_path)) {
    my ($id, $msg) = @$case;
    my $verdict = eval {
      my $verifier = Mail::DKIM::Verifier->new();
      feed_file($msg, $verifier);
      my @signatures = grep { !$_->isa('Mail::DKIM::DkSignature') } $verifier->signatures;
      if ($every) {
        return [ 'error', 'no DKIM-Signature found' ] unless @signatures;
        my @verdicts = map { verdict($_) } @signatures;
        my @reasons = map { ($_ + 1) . ': ' . $signatures[$_]->result_detail }
                      grep { $verdicts[$_] ne 'pass' } 0 .. $#signatures;
        return [ join(',', @verdicts), join('; ', @reasons) ];
      }
      my $first = $signatures[0];
      return [ 'fail', 'no DKIM-Signature found' ] unless $first;
      return [ 'pass', '' ] if $first->result eq 'pass';
      return [ 'fail', $first->result_detail ];
    };
    if ($verdict) { result($id, @$verdict); } else { result($id, 'error', $@); }
  }
}

$| = 1;
if (@ARGV == 2 && $ARGV[0] eq 'sign') {
  sign_batch($ARGV[1]);
} elsif (@ARGV == 3 && ($ARGV[0] eq 'verify' || $ARGV[0] eq 'verifyall')) {
  verify_batch($ARGV[1], $ARGV[2], $ARGV[0] eq 'verifyall');
} else {
  die "usage: peer_perl.pl sign BATCH | verify KEYTABLE BATCH | verifyall KEYTABLE BATCH\n";
}
