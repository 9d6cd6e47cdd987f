{ A Free Pascal host of bindings/pascal/pelquor.pas: every export once on a
  real archive in the folder given as its argument, the bytes checked, and
  the failures a host meets. Prints each failed check; exits 1 after one. }
program host;

{$mode delphi}

uses SysUtils, Classes, pelquor;

var
  failures: Integer = 0;

procedure Check(ok: Boolean; const what: string);
begin
  if ok then Exit;
  WriteLn(StdErr, 'failed: ', what);
  Inc(failures);
end;

procedure WriteBytes(const path: string; const data: RawByteString);
var s: TFileStream;
begin
  s := TFileStream.Create(path, fmCreate);
  try
    if Length(data) > 0 then s.WriteBuffer(data[1], Length(data));
  finally
    s.Free;
  end;
end;

function ReadBytes(const path: string): RawByteString;
var s: TFileStream;
begin
  Result := '';
  if not FileExists(path) then Exit('<missing>');
  s := TFileStream.Create(path, fmOpenRead);
  try
    SetLength(Result, s.Size);
    if s.Size > 0 then s.ReadBuffer(Result[1], s.Size);
  finally
    s.Free;
  end;
end;

var
  dir, input, all, one, archive, plain: AnsiString;
  text, binary: RawByteString;
  i: Integer;
begin
  dir := ParamStr(1);
  input := dir + '/in/'; all := dir + '/all/'; one := dir + '/one/';
  ForceDirectories(input); ForceDirectories(all); ForceDirectories(one);
  text := 'abc'#13#10;
  SetLength(binary, 300);
  for i := 1 to 300 do binary[i] := AnsiChar((i - 1) mod 256);
  WriteBytes(input + 'a.txt', text);
  WriteBytes(input + 'b.bin', binary);
  archive := dir + '/pas.pq';

  Check(_set(PAnsiChar(archive)) = 1, '_set');
  Check(_count = -2, '_count of a missing archive');
  Check(_add(PAnsiChar(input + 'a.txt')) = 5, '_add returns the size');
  Check(_add(PAnsiChar(input + 'none.txt')) = -1, '_add of a missing file');
  Check(_insert(PAnsiChar(input + 'b.bin'), 0) = 300, '_insert');
  Check(_count = 2, '_count');
  Check((AnsiString(_name(0)) = 'b.bin') and (AnsiString(_name(1)) = 'a.txt'), '_name');
  Check(AnsiString(_name(2)) = '', '_name past the end');
  Check(_size(0) = 300, '_size');
  Check((_numb('a.txt') = 1) and (_numb('c.txt') = -1), '_numb');
  Check(AnsiString(_fetch(PAnsiChar(one), 0)) = 'b.bin', '_fetch');
  Check(ReadBytes(one + 'b.bin') = binary, 'fetched bytes');

  plain := ReadBytes(archive);
  Check(_encrypt(4242) = 1, '_encrypt');
  Check(ReadBytes(archive) <> plain, 'scrambled');
  Check(_decrypt(4242) = 1, '_decrypt');
  Check(ReadBytes(archive) = plain, 'restored');

  { The archive itself is refused as an entry of its own; nothing changes. }
  Check(_add(PAnsiChar(archive)) = -3, '_add of the archive itself');
  Check(ReadBytes(archive) = plain, 'unchanged after a refusal');

  Check(_extract(PAnsiChar(all)) = 2, '_extract');
  Check(ReadBytes(all + 'a.txt') = text, 'extracted a.txt');
  Check(ReadBytes(all + 'b.bin') = binary, 'extracted b.bin');
  Check((AnsiString(_remove(0)) = 'b.bin') and (_count = 1), '_remove');
  Check((_compact(PAnsiChar(input)) = 2) and (_count = 3), '_compact');
  Check((AnsiString(_remove(7)) = '') and (_count = 3), '_remove past the end');
  Check((_set(PAnsiChar(dir + '/none/x.pq')) = 1) and (_count = -2), 'another missing archive');
  if failures > 0 then Halt(1);
  WriteLn('Pascal host: every export and its failures passed');
end.
