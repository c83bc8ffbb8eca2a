#!/usr/bin/perl
# Perl's zlib modules as real zlib clients: Compress::Zlib, Compress::Raw::Zlib and
# IO::Compress::Gzip with IO::Uncompress::AnyInflate.
#
#   perl_zlib.pl write DIR CASE   compresses the case's data into DIR/CASE.z, reads it back here
#   perl_zlib.pl read DIR CASE    reads DIR/CASE.z back (in another process, or without libklex)
#
# Cases: compress (one-shot), stream (deflate and inflate in pieces), full-flush (a full flush
# in the middle, whose first part decodes alone), gzip (a gzip file). Exits 0 when the data came
# back whole; otherwise prints the reason on standard error and exits 1.
use strict;
use warnings;
use Compress::Zlib;
use Compress::Raw::Zlib;
use IO::Compress::Gzip qw(gzip $GzipError);
use IO::Uncompress::AnyInflate qw(anyinflate $AnyInflateError);

my ($action, $dir, $case) = @ARGV;
die "usage: perl_zlib.pl write|read DIR CASE\n" unless $action && $dir && $case;

# Text with repeats and bytes of every value, the same on every run; $middle is where the full
# flush goes.
my $data = join("", map { "line $_ of the perl client, " . ($_ % 97) x ($_ % 13) . "\n" } 1 .. 30000)
  . join("", map { chr($_ % 256) } 0 .. 70000);
my $middle = int(length($data) / 2);

sub pieces { my ($text, $size) = @_; return map { substr($text, $_ * $size, $size) } 0 .. int((length($text) - 1) / $size) }

sub deflate_stream {
    my ($d, $status) = deflateInit(-Level => Z_DEFAULT_COMPRESSION);
    die "deflateInit: $status\n" unless $d;
    my $out = "";
    for my $piece (pieces($data, 8191)) {
        my ($bytes, $s) = $d->deflate($piece);
        die "deflate: $s\n" unless $s == Z_OK;
        $out .= $bytes;
    }
    my ($bytes, $s) = $d->flush();
    die "flush: $s\n" unless $s == Z_OK;
    return $out . $bytes;
}

sub inflate_stream {
    my ($packed) = @_;
    my ($i, $status) = inflateInit();
    die "inflateInit: $status\n" unless $i;
    my $out = "";
    for my $piece (pieces($packed, 997)) {
        my ($bytes, $s) = $i->inflate($piece);
        die "inflate: $s\n" unless $s == Z_OK || $s == Z_STREAM_END;
        $out .= $bytes;
    }
    return $out;
}

sub full_flush_stream {
    my ($d, $status) = Compress::Raw::Zlib::Deflate->new(-AppendOutput => 1);
    die "Deflate->new: $status\n" unless $d;
    my $out = "";
    ($status = $d->deflate(substr($data, 0, $middle), $out)) == Z_OK or die "deflate: $status\n";
    ($status = $d->flush($out, Z_FULL_FLUSH)) == Z_OK or die "flush(Z_FULL_FLUSH): $status\n";
    my $flushed = length $out;
    ($status = $d->deflate(substr($data, $middle), $out)) == Z_OK or die "deflate after the flush: $status\n";
    ($status = $d->flush($out)) == Z_OK or die "flush(Z_FINISH): $status\n";
    return ($out, $flushed);
}

# The raw inflater over the whole stream, and over the bytes up to the flush alone, which
# must give the data before it.
sub raw_inflate {
    my ($packed, $flushed) = @_;
    my ($i, $status) = Compress::Raw::Zlib::Inflate->new(-ConsumeInput => 0);
    die "Inflate->new: $status\n" unless $i;
    my $out;
    $status = $i->inflate($packed, $out);
    die "inflate: $status\n" unless $status == Z_STREAM_END;
    my ($head) = Compress::Raw::Zlib::Inflate->new(-ConsumeInput => 0);
    my $before;
    $status = $head->inflate(substr($packed, 0, $flushed), $before);
    die "inflate up to the full flush: $status\n" unless $status == Z_OK;
    die "the bytes up to the full flush give " . length($before) . " bytes, not $middle\n"
      unless $before eq substr($data, 0, $middle);
    return $out;
}

my %cases = (
    compress => [sub { compress($data) }, sub { uncompress($_[0]) // die "uncompress failed\n" }],
    stream => [\&deflate_stream, \&inflate_stream],
    "full-flush" => [
        sub { my ($packed, $flushed) = full_flush_stream(); pack("N", $flushed) . $packed },
        sub { raw_inflate(substr($_[0], 4), unpack("N", $_[0])) },
    ],
    gzip => [
        sub { my $gz; gzip(\$data => \$gz, Minimal => 1) or die "gzip: $GzipError\n"; $gz },
        sub { my $out; anyinflate(\$_[0] => \$out) or die "anyinflate: $AnyInflateError\n"; $out },
    ],
);
my $coders = $cases{$case} or die "no case $case\n";
my ($write, $read) = @$coders;
my $file = "$dir/$case.z";

my $back = eval {
    if ($action eq "write") {
        my $packed = $write->() // die "nothing written\n";
        open(my $fh, ">:raw", $file) or die "$file: $!\n";
        print $fh $packed;
        close($fh) or die "$file: $!\n";
    }
    open(my $fh, "<:raw", $file) or die "$file: $!\n";
    local $/;
    my $packed = <$fh>;
    $read->($packed);
};
if (!defined $back) {
    print STDERR "$case: $@";
    exit 1;
}
if ($back ne $data) {
    print STDERR "$case: " . length($back) . " bytes back, not the " . length($data) . " written\n";
    exit 1;
}
exit 0;
